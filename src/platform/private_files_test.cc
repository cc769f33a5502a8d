// The durable replace of a private file: its permissions, links planted at
// its names, the temp files that crashes leave, and a replacement written
// in pieces that ends with or without its Commit.
#include "platform/private_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "platform/platform.h"
#include "platform/testing.h"

namespace corvane::platform {
namespace {
namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane_replace_" +
            std::to_string(
                std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    target_ = dir_ / "floating_licenses.json";
    old_mask_ = testing::SetFileCreationMask(022);
  }
  void TearDown() override {
    if (old_mask_ >= 0) testing::SetFileCreationMask(old_mask_);
    fs::remove_all(dir_);
  }
  bool HasModes() const { return old_mask_ >= 0; }
  // Creates a link, or says why the test cannot.
  ::testing::AssertionResult Link(const fs::path& to, const fs::path& at) {
    std::error_code ec;
    fs::create_symlink(to, at, ec);
    if (ec) return ::testing::AssertionFailure() << ec.message();
    return ::testing::AssertionSuccess();
  }

  fs::path dir_;
  fs::path target_;
  int old_mask_ = -1;
};

TEST_F(ReplaceFileTest, ReplacedFileIsForTheServiceAccountAlone) {
  struct Case {
    int old_mode;  // -1: no file before
    int new_mode;
  };
  // Never wider than 0600, nor than the file it replaces.
  const Case cases[] = {{-1, 0600},   {0644, 0600}, {0640, 0600},
                        {0600, 0600}, {0440, 0400}, {0400, 0400}};
  for (const Case& c : cases) {
    fs::remove(target_);
    if (c.old_mode >= 0) {
      Write(target_, "old");
      // Windows would make the file read-only, which a replace may not
      // take the place of.
      if (HasModes()) {
        fs::permissions(target_, static_cast<fs::perms>(c.old_mode));
      }
    }
    ASSERT_TRUE(ReplaceFileDurably(target_, "new").ok()) << c.old_mode;
    EXPECT_EQ(Read(target_), "new") << c.old_mode;
    if (HasModes()) {
      EXPECT_EQ(fs::status(target_).permissions(),
                static_cast<fs::perms>(c.new_mode))
          << c.old_mode;
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
}

TEST_F(ReplaceFileTest, LinksPlantedAtItsNamesAreNotWrittenThrough) {
  const fs::path victim = dir_ / "victim.txt";
  Write(victim, "keep");
  if (HasModes()) fs::permissions(victim, static_cast<fs::perms>(0666));
  if (!Link(victim, dir_ / "floating_licenses.json.tmp")) {
    GTEST_SKIP() << "no symbolic links here";
  }
  ASSERT_TRUE(Link(victim, target_));
  ASSERT_TRUE(ReplaceFileDurably(target_, "leases").ok());
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(Read(target_), "leases");
  if (HasModes()) {
    // Not the permissions of what the link pointed to.
    EXPECT_EQ(fs::status(target_).permissions(), static_cast<fs::perms>(0600));
  }
  // A link is not a leftover: it stays, and still points where it did.
  EXPECT_TRUE(fs::is_symlink(dir_ / "floating_licenses.json.tmp"));
}

TEST_F(ReplaceFileTest, TempFilesOfCrashesGoAfterTheNextReplace) {
  const std::string base = "floating_licenses.json";
  for (const std::string name : {".tmp", ".tmp.0123456789abcdef"}) {
    Write(dir_ / (base + name), "crashed");
  }
  // Not names a replace gives its temp files, or not regular files.
  const std::string kept[] = {".tmp.0123456789ABCDEF", ".tmp.0123", ".tmpx",
                              ".tmp.0123456789abcdef0", ".bak"};
  // Where names fold case (Windows) the upper-case name is the crashed
  // file itself.
  const bool folds_case = fs::exists(dir_ / (base + kept[0]));
  for (const std::string& name : kept) {
    if (name == kept[0] && folds_case) continue;
    Write(dir_ / (base + name), "mine");
  }
  Write(dir_ / "other.json.tmp", "mine");
  fs::create_directory(dir_ / (base + ".tmp.fedcba9876543210"));
  ASSERT_TRUE(ReplaceFileDurably(target_, "new").ok());
  EXPECT_FALSE(fs::exists(dir_ / (base + ".tmp")));
  EXPECT_FALSE(fs::exists(dir_ / (base + ".tmp.0123456789abcdef")));
  for (const std::string& name : kept) {
    if (name == kept[0] && folds_case) continue;
    EXPECT_EQ(Read(dir_ / (base + name)), "mine") << name;
  }
  EXPECT_TRUE(fs::exists(dir_ / "other.json.tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / (base + ".tmp.fedcba9876543210")));
}

// The saved list is written as it is encoded: pieces of a few megabytes,
// more in all than a write-back step, become the new file only at Commit.
TEST_F(ReplaceFileTest, PiecesBecomeTheNewFileOnlyAtCommit) {
  Write(target_, "old");
  auto replacement = DurableReplacement::Open(target_);
  ASSERT_TRUE(replacement.ok()) << replacement.error().message;
  std::string whole;
  for (char c : {'a', 'b', 'c'}) {
    const std::string piece(3 << 20, c);
    ASSERT_TRUE(replacement->Write(piece).ok());
    ASSERT_TRUE(replacement->Write("").ok());
    whole += piece;
  }
  EXPECT_EQ(Read(target_), "old");
  ASSERT_TRUE(replacement->Commit().ok());
  EXPECT_TRUE(Read(target_) == whole) << "the new file differs";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
  EXPECT_FALSE(replacement->Commit().ok());  // once only
}

// A save that ends before its Commit (an exception while encoding, a write
// that fails) leaves the old list and no temp file.
TEST_F(ReplaceFileTest, ReplacementNotCommittedLeavesTheOldFileAndNoTempFile) {
  struct Case {
    const char* name;
    // Writes into a replacement of the target, then ends it without a
    // Commit that works; false when the system cannot make the case.
    std::function<bool(const fs::path&)> end;
  };
  const Case cases[] = {
      {"destroyed",
       [](const fs::path& target) {
         auto r = DurableReplacement::Open(target);
         EXPECT_TRUE(r.ok() && r->Write("half a list").ok());
         return true;
       }},
      {"replaced by another",
       [](const fs::path& target) {
         auto first = DurableReplacement::Open(target);
         auto second = DurableReplacement::Open(target);
         EXPECT_TRUE(first.ok() && second.ok());
         EXPECT_TRUE(first->Write("first").ok());
         *first = std::move(*second);  // the first temp file goes
         EXPECT_TRUE(first->Write("second").ok());
         return true;
       }},
      {"write failed",
       [](const fs::path& target) {
         const testing::FileSizeLimit limit(1 << 20);
         if (!limit.Active()) return false;
         auto r = DurableReplacement::Open(target);
         EXPECT_TRUE(r.ok());
         EXPECT_TRUE(r->Write(std::string(1000, 'x')).ok());
         const Status<> failed = r->Write(std::string(2 << 20, 'y'));
         EXPECT_FALSE(failed.ok());
         if (!failed.ok()) {
           EXPECT_TRUE(failed.error().message.starts_with("write temp file: "))
               << failed.error().message;
         }
         EXPECT_FALSE(r->Write("z").ok());
         EXPECT_FALSE(r->Commit().ok());
         return true;
       }},
  };
  for (const Case& c : cases) {
    Write(target_, "old");
    if (!c.end(target_)) {
      std::cout << "skipped: " << c.name << "\n";
      continue;
    }
    EXPECT_EQ(Read(target_), "old") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1) << c.name;
  }
}

TEST(TempPathFor, FreshNameBesideTheTarget) {
  const fs::path target = fs::path("dir") / "list.json";
  const fs::path a = TempPathFor(target), b = TempPathFor(target);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), target.parent_path());
  const std::string name = a.filename().string();
  EXPECT_EQ(name.size(), std::string("list.json.tmp.").size() + 16) << name;
  EXPECT_TRUE(name.starts_with("list.json.tmp.")) << name;
}

}  // namespace
}  // namespace corvane::platform
