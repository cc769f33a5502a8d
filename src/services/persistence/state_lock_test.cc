// The state directory's lock between two holders in one process: the lock
// conflicts between opens of the file, so this stands for two servers.
#include "services/persistence/state_lock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

namespace corvane::persistence {
namespace {

namespace fs = std::filesystem;

class StateLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane_lock_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string FileText() const {
    std::ifstream in(dir_ / StateLock::kFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(StateLockTest, OneHolderAtATimeNamedToTheOthers) {
  std::string detail;
  auto first = std::make_unique<StateLock>(dir_);
  ASSERT_EQ(first->TryTake(detail), StateLock::Attempt::kTaken) << detail;
  const std::string text = FileText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::string host = text.substr(0, text.find(' '));

  StateLock second(dir_);
  ASSERT_EQ(second.TryTake(detail), StateLock::Attempt::kBusy);
  EXPECT_EQ(detail,
            "host " + host + ", process " +
                text.substr(host.size() + 1, text.size() - host.size() - 2));
  EXPECT_FALSE(second.Held());
  // Asking again changes nothing while the first holds it.
  EXPECT_EQ(second.TryTake(detail), StateLock::Attempt::kBusy);

  first.reset();  // as the system does when the holder ends
  ASSERT_EQ(second.TryTake(detail), StateLock::Attempt::kTaken) << detail;
  EXPECT_TRUE(second.Held());
  EXPECT_EQ(FileText(), text);  // the same process, so the same line
}

// Whoever can write the directory can write the file: what reaches the log
// of it is one short line of printable text.
TEST_F(StateLockTest, TheHoldersLineIsShownAsPrintableTextOnly) {
  StateLock first(dir_);
  std::string detail;
  ASSERT_EQ(first.TryTake(detail), StateLock::Attempt::kTaken) << detail;
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"", "another process"},
      {"ws-01\n", "host ws-01"},
      {"ws\x1b[31m 12\n", "host ws?[31m, process 12"},
      {"a\tb 7 extra\nsecond line\n", "host a?b, process 7"},
      {std::string(300, 'x'), "host " + std::string(200, 'x')},
  };
  for (const Case& c : cases) {
    {
      std::ofstream out(dir_ / StateLock::kFileName,
                        std::ios::binary | std::ios::trunc);
      out << c.text;
    }
    StateLock other(dir_);
    EXPECT_EQ(other.TryTake(detail), StateLock::Attempt::kBusy);
    EXPECT_EQ(detail, c.shown) << c.text;
  }
}

TEST_F(StateLockTest, ALockFileThatCannotBeOpenedIsAFailureNotABusyLock) {
  fs::create_directories(dir_ / StateLock::kFileName);  // a directory there
  StateLock lock(dir_);
  std::string detail;
  EXPECT_EQ(lock.TryTake(detail), StateLock::Attempt::kFailed);
  EXPECT_FALSE(detail.empty());
  EXPECT_FALSE(lock.Held());
}

}  // namespace
}  // namespace corvane::persistence
