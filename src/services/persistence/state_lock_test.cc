// The state directory's lock between two holders in one process: the lock
// conflicts between opens of the file, so this stands for two servers.
#include "services/persistence/state_lock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "platform/testing.h"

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

  static std::string TextOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string FileText() const { return TextOf(dir_ / StateLock::kFileName); }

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

// A new file under the name must not be a second lock while the first is
// held: Windows refuses the removal, POSIX holds the directory too.
TEST_F(StateLockTest, RemovingTheFileLetsNoSecondHolderIn) {
  std::string detail;
  auto first = std::make_unique<StateLock>(dir_);
  ASSERT_EQ(first->TryTake(detail), StateLock::Attempt::kTaken) << detail;
  std::error_code refused;
  fs::remove(dir_ / StateLock::kFileName, refused);

  StateLock second(dir_);
  EXPECT_EQ(second.TryTake(detail), StateLock::Attempt::kBusy);
  // The busy attempt made no new file.
  EXPECT_EQ(fs::exists(dir_ / StateLock::kFileName),
            static_cast<bool>(refused));
  first.reset();
  EXPECT_EQ(second.TryTake(detail), StateLock::Attempt::kTaken) << detail;
}

// The holder's line truncates the file: never one that has another name
// (a hard link planted there) or is no plain file.
TEST_F(StateLockTest, APlantedHardLinkOrPipeIsRefusedAndNotWritten) {
  const fs::path lock_path = dir_ / StateLock::kFileName;
  const fs::path elsewhere = dir_ / "precious.txt";
  std::ofstream(elsewhere, std::ios::binary) << "keep me\n";
  fs::create_hard_link(elsewhere, lock_path);
  StateLock lock(dir_);
  std::string detail;
  EXPECT_EQ(lock.TryTake(detail), StateLock::Attempt::kFailed);
  EXPECT_NE(detail.find("has 2 links"), std::string::npos) << detail;
  EXPECT_FALSE(lock.Held());
  EXPECT_EQ(TextOf(elsewhere), "keep me\n");

  fs::remove(lock_path);
  if (platform::testing::MakeNamedPipe(lock_path)) {
    EXPECT_EQ(lock.TryTake(detail), StateLock::Attempt::kFailed);
    EXPECT_FALSE(lock.Held());
    fs::remove(lock_path);
  }
  // A plain file of its own is taken again.
  EXPECT_EQ(lock.TryTake(detail), StateLock::Attempt::kTaken) << detail;
}

}  // namespace
}  // namespace corvane::persistence
