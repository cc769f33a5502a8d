// Tests of the rolling log file: rotation points, names, permissions,
// cleanup and concurrent writers.
#include "services/logger/rolling_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing.h"
#include "services/logger/test_support.h"

namespace corvane::logger {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Drives RollingFile against a scratch directory, with a clock the tests set by hand, so that
// rotated names and retry times come out exact. Each test writes lines of known length, moves
// now_ms_ where time matters, and compares file names and contents. Outputs start unbuffered, so a
// line is on disk when Write returns; tests of batching call SetBuffered and Flush themselves.
// Cleanup runs on its own thread and is waited for before its result is checked. Tests that need
// POSIX permissions, links or a file-size limit skip themselves, or part of their checks, where
// these are missing.
constexpr int64_t kT0 = 1714572187000;  // 2024-05-01T14-03-07.000 UTC

// `size` counts the newline, so it is the number of bytes the limit sees. It must be at least 1,
// or size - 1 would wrap.
std::string Line(size_t size, char fill) {
  std::string line(size - 1, fill);
  line.push_back('\n');
  return line;
}

class RollingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeScratchDir();
    // The clock reads a member of this fixture, so TearDown has to take it out again before the
    // fixture is destroyed.
    SetFileClockForTesting([this] { return now_ms_.load(); });
  }
  void TearDown() override {
    SetFileClockForTesting(nullptr);
    fs::remove_all(dir_);
  }

  std::unique_ptr<RollingFile> Make(uint64_t limit, int64_t backups = 0) {
    return std::make_unique<RollingFile>(dir_ / "float_server.log", backups,
                                         ByteLimit{limit});
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified. Sorted, rotated copies come by time and before
    // "float_server.log", because '-' sorts before '.'.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Backup(int64_t ms) {
    return BackupName("float_server", ".log", ms);
  }

  fs::path dir_;
  // Atomic because the concurrent writers advance it while others read it through the clock.
  std::atomic<int64_t> now_ms_{kT0};
};

TEST(BackupNames, FormatAndMatch) {
  EXPECT_EQ(BackupName("float_server", ".log", 0),
            "float_server-1970-01-01T00-00-00.000.log");
  EXPECT_EQ(BackupName("float_server", ".log", kT0 + 123),
            "float_server-2024-05-01T14-03-07.123.log");
  EXPECT_EQ(BackupName("float_server", ".log", 951868799999),  // leap day
            "float_server-2000-02-29T23-59-59.999.log");
  // Most of the false names break one rule each: no milliseconds, a fourth digit, a space for the
  // 'T', month 13, 29 February in a common year, hour 24, and text added or changed around the
  // time.
  struct Case {
    const char* name;
    bool matches;
  } cases[] = {
      {"float_server-2024-05-01T14-03-07.123.log", true},
      {"float_server-2000-02-29T23-59-59.999.log", true},
      {"float_server.log", false},
      {"float_server-2024-05-01T14-03-07.log", false},
      {"float_server-2024-05-01T14-03-07.1234.log", false},
      {"float_server-2024-05-01 14-03-07.123.log", false},
      {"float_server-2024-13-01T14-03-07.123.log", false},
      {"float_server-2023-02-29T14-03-07.123.log", false},
      {"float_server-2024-05-01T24-03-07.123.log", false},
      {"float_server-2024-05-01T14-03-07.123.log.gz", false},
      {"other-2024-05-01T14-03-07.123.log", false},
      {"float_server-2024-05-01T14-03-07.123.txt", false},
      {"xfloat_server-2024-05-01T14-03-07.123.log", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBackupName(c.name, "float_server", ".log"), c.matches)
        << c.name;
  }
}

TEST_F(RollingFileTest, RotatesBeforeALineWouldPassTheLimit) {
  auto file = Make(100);
  const std::string a = Line(50, 'a'), b = Line(50, 'b'), c = Line(30, 'c'),
                    d = Line(71, 'd');
  ASSERT_TRUE(file->Write(a).ok());
  ASSERT_TRUE(file->Write(b).ok());  // exactly at the limit: not past it
  EXPECT_THAT(Names(), ElementsAre("float_server.log"));
  now_ms_ = kT0 + 5;
  // The file holds 100 bytes, so these 30 rotate it and a + b move to the name for kT0 + 5.
  ASSERT_TRUE(file->Write(c).ok());
  now_ms_ = kT0 + 1250;
  ASSERT_TRUE(file->Write(d).ok());  // 30 + 71 > 100
  EXPECT_THAT(Names(), ElementsAre("float_server-2024-05-01T14-03-07.005.log",
                                   "float_server-2024-05-01T14-03-08.250.log",
                                   "float_server.log"));
  EXPECT_EQ(ReadFile(dir_ / Backup(kT0 + 5)), a + b);
  EXPECT_EQ(ReadFile(dir_ / Backup(kT0 + 1250)), c);
  EXPECT_EQ(ReadFile(dir_ / "float_server.log"), d);
}

TEST_F(RollingFileTest, FirstOpenRotatesWhenTheLineWouldReachTheLimit) {
  // Limit 100. With no file the line is written straight away; 49 + 50 = 99 is appended; 50 + 50
  // reaches the limit and rotates, though a file already open would take it. An empty file is
  // rotated too, as the line alone reaches the limit.
  struct Case {
    int existing;  // bytes already in the file, -1 for no file
    size_t line;
    bool rotated;
  } cases[] = {
      {-1, 100, false},
      {49, 50, false},
      {50, 50, true},
      {0, 100, true},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty directory: the clock stands still, so a copy left from the
    // case before would take the expected name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string old(c.existing < 0 ? 0 : c.existing, 'o');
    if (c.existing >= 0) WriteFile(dir_ / "float_server.log", old);
    const std::string line = Line(c.line, 'n');
    // The temporary file object is destroyed within this statement, so the log is closed before it
    // is read.
    ASSERT_TRUE(Make(100)->Write(line).ok());
    if (c.rotated) {
      EXPECT_THAT(Names(), ElementsAre(Backup(kT0), "float_server.log"));
      EXPECT_EQ(ReadFile(dir_ / Backup(kT0)), old);
      EXPECT_EQ(ReadFile(dir_ / "float_server.log"), line);
    } else {
      EXPECT_THAT(Names(), ElementsAre("float_server.log"));
      EXPECT_EQ(ReadFile(dir_ / "float_server.log"), old + line);
    }
  }
}

TEST_F(RollingFileTest, RefusesALineLongerThanTheLimit) {
  auto file = Make(100);
  // The message counts the newline: 101 is 100 fill characters and the line end.
  Status<> refused = file->Write(Line(101, 'x'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "write length 101 exceeds maximum file size 100");
  // A line of exactly the limit is accepted, and the refused one has left nothing in the file.
  EXPECT_TRUE(file->Write(Line(100, 'y')).ok());
  EXPECT_EQ(ReadFile(dir_ / "float_server.log"), Line(100, 'y'));
}

TEST_F(RollingFileTest, LimitFromMegabytes) {
  struct Case {
    int64_t mb;
    uint64_t bytes;
  } cases[] = {{1, 1048576},
               {0, 104857600},
               {-3, 104857600},
               {int64_t{1} << 60, 9223372036854775807u}};
  for (const Case& c : cases) {
    // The constructor only computes the limit, so no x.log is created here.
    EXPECT_EQ(RollingFile(dir_ / "x.log", 0, c.mb).limit(), c.bytes) << c.mb;
  }
}

TEST_F(RollingFileTest, RotationsInOneMillisecondKeepEveryCopy) {
  auto file = Make(10);
  // Each line fills the file, so 'b' and 'c' each rotate at the same clock value. The copy of 'a'
  // takes kT0 and that of 'b' has to move on to kT0 + 1.
  for (char c : std::string("abc")) ASSERT_TRUE(file->Write(Line(10, c)).ok());
  EXPECT_THAT(Names(),
              ElementsAre(Backup(kT0), Backup(kT0 + 1), "float_server.log"));
  EXPECT_EQ(ReadFile(dir_ / Backup(kT0 + 1)), Line(10, 'b'));
}

TEST_F(RollingFileTest, NewFileKeepsTheOldPermissions) {
  // A fixed mask makes the expected modes exact: 022 takes nothing from 0640. A negative result
  // means the platform has no such mask.
  const int old_mask = platform::testing::SetFileCreationMask(022);
  if (old_mask < 0) GTEST_SKIP() << "no POSIX permissions here";
  auto file = Make(10);
  ASSERT_TRUE(file->Write(Line(10, 'a')).ok());
  const fs::path path = dir_ / "float_server.log";
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0640));
  // Tightened on the live file; the rotation reads this mode before the rename and gives it to the
  // next file.
  fs::permissions(path, static_cast<fs::perms>(0600));
  now_ms_ = kT0 + 1;
  ASSERT_TRUE(file->Write(Line(10, 'b')).ok());
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0600));
  // Wider than a new file's (an older version's): the next one is narrowed.
  fs::permissions(path, static_cast<fs::perms>(0664));
  now_ms_ = kT0 + 2;
  ASSERT_TRUE(file->Write(Line(10, 'c')).ok());
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0640));
  platform::testing::SetFileCreationMask(old_mask);
}

// A link planted at the log's path: no line goes into what it points to,
// and a rotation does not take the permissions of that file.
TEST_F(RollingFileTest, LinkAtTheLogPathIsNotWrittenThrough) {
  // Unlike the permissions test this one goes on without a mask and leaves out just the permission
  // checks.
  const int old_mask = platform::testing::SetFileCreationMask(022);
  const fs::path path = dir_ / "float_server.log";
  const fs::path victim = dir_ / "victim.txt";
  WriteFile(victim, "keep");
  std::error_code ec;
  fs::create_symlink(victim, path, ec);
  if (ec) {
    platform::testing::SetFileCreationMask(old_mask);
    GTEST_SKIP() << "no symbolic links here: " << ec.message();
  }
  // The file is left out for good, said once; the lines pass on to the
  // outputs after it.
  auto file = Make(100);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(file->Write(Line(10, 'a')).ok());
  // Three retry periods on, the file is still left out: a first open that fails sets dropped_, and
  // then the time is no longer looked at.
  now_ms_ = kT0 + RollingFile::kReopenMillis * 3;
  EXPECT_TRUE(file->Write(Line(10, 'b')).ok());
  // Twice the limit, yet accepted, because PrepareLocked asks whether the file is left out before
  // it looks at the length.
  EXPECT_TRUE(file->Write(Line(200, 'c')).ok());  // no limit for no file
  file->Flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // No part of the pattern but the last can match a newline, so a second report would fail the
  // match.
  EXPECT_THAT(err, ::testing::MatchesRegex(
                       "[^\n]* ERR Failed to open the log file! open "
                       "[^\n]*float_server.log: [^\n]+\n"))
      << err;
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(path));
  now_ms_ = kT0;

  // Planted after the file was opened, then found at a rotation.
  fs::remove(path);
  // A new object at the same path: it opens a real file first, so the link is met by a rotation
  // and not by the first open.
  auto rotating = Make(10);
  ASSERT_TRUE(rotating->Write(Line(10, 'a')).ok());
  fs::remove(path);
  fs::create_symlink(victim, path);
  // Wider than 0640, so a mode taken through the link would show in the new file.
  if (old_mask >= 0) fs::permissions(victim, static_cast<fs::perms>(0666));
  now_ms_ = kT0 + 1;
  // The rename moves the link itself out of the way and not what it points to, which leaves the
  // path free for a new file.
  ASSERT_TRUE(rotating->Write(Line(10, 'b')).ok());
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadFile(path), Line(10, 'b'));
  if (old_mask >= 0) {
    EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0640));
    platform::testing::SetFileCreationMask(old_mask);
  }
}

// A file that cannot be opened again at a rotation (here its directory is
// gone) is said once and left out; it is tried again every kReopenMillis
// and taken up again once that works.
TEST_F(RollingFileTest, FileLostAtARotationIsRetriedQuietly) {
  const fs::path sub = dir_ / "logs";
  fs::create_directories(sub);
  // Limit and lines are both 10 bytes, so the second line already needs a rotation.
  RollingFile file(sub / "float_server.log", 0, ByteLimit{10});
  ASSERT_TRUE(file.Write(Line(10, 'a')).ok());
  std::error_code ec;
  fs::remove_all(sub, ec);
  if (ec) GTEST_SKIP() << "an open file's directory stays: " << ec.message();
  ::testing::internal::CaptureStderr();
  now_ms_ = kT0 + 1;
  // Rename and open both fail, which gives the two lines counted below. The file had been open
  // once, so it is retried and not dropped; the next try is due at kT0 + 1 + kReopenMillis.
  EXPECT_TRUE(file.Write(Line(10, 'b')).ok());  // the rotation
  EXPECT_TRUE(file.Write(Line(10, 'c')).ok());
  now_ms_ = kT0 + 1 + RollingFile::kReopenMillis;
  // Exactly when the try is due. It fails without a new report, as failing_ is still set, and puts
  // the next one off by another kReopenMillis.
  EXPECT_TRUE(file.Write(Line(10, 'd')).ok());  // a try that fails
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_THAT(err, ::testing::HasSubstr(" ERR Failed to write a log line: "
                                        "rename "));
  EXPECT_THAT(err, ::testing::HasSubstr(" ERR Failed to open the log file! "
                                        "open "));
  fs::create_directories(sub);
  now_ms_ = kT0 + 2 + RollingFile::kReopenMillis;
  // The directory is back, but kT0 + 10002 is before the next try at kT0 + 20001, so this line is
  // dropped.
  EXPECT_TRUE(file.Write(Line(10, 'e')).ok());  // not yet due
  now_ms_ = kT0 + 1 + 2 * RollingFile::kReopenMillis;
  EXPECT_TRUE(file.Write(Line(10, 'f')).ok());
  file.Flush();
  // Lines 'b' to 'e' were dropped while the file was out, and 'a' went with the directory.
  EXPECT_EQ(ReadFile(sub / "float_server.log"), Line(10, 'f'));
}

// A disk that stays full gives one line for the run of failed batches, and
// one again after a batch went through. (The file-size limit holds for the
// captured standard error too, so the log file is the larger one.)
TEST_F(RollingFileTest, EachFailedBatchIsOneLine) {
  auto file = Make(10000);
  // The wake does nothing, so lines stay in memory until the test flushes and each Flush is one
  // batch.
  file->SetBuffered([] {});
  ASSERT_TRUE(file->Write(Line(500, 'a')).ok());
  file->Flush();
  // Returns what standard error got while writes past `full_at` bytes fail, or nothing where no
  // such limit can be set. `full` ends with the call, so later writes are not held to it.
  const auto failed_batches = [&](uint64_t full_at, std::string_view fill) {
    std::optional<std::string> err;
    const platform::testing::FileSizeLimit full(full_at);
    if (!full.Active()) return err;
    ::testing::internal::CaptureStderr();
    for (char c : fill) {
      // Succeeds even on a full disk: the line only goes into memory, and the failure comes up in
      // the Flush after it.
      EXPECT_TRUE(file->Write(Line(10, c)).ok());
      file->Flush();
    }
    err = ::testing::internal::GetCapturedStderr();
    return err;
  };
  // The file already holds 500 bytes, so each of the three batches fails and is reported by
  // itself.
  std::optional<std::string> err = failed_batches(500, "bcd");
  if (!err) GTEST_SKIP() << "no file-size limit here";
  EXPECT_EQ(std::count(err->begin(), err->end(), '\n'), 3) << *err;
  EXPECT_THAT(*err, ::testing::HasSubstr(" ERR Failed to write a log line: "));
  ASSERT_TRUE(file->Write(Line(10, 'e')).ok());
  file->Flush();
  // 'b', 'c' and 'd' do not turn up later, since a failed batch is cleared and not kept for
  // another try.
  EXPECT_EQ(ReadFile(dir_ / "float_server.log"),
            Line(500, 'a') + Line(10, 'e'));
  // 500 + 10 bytes are in the file now, so the limit moves up with it and again leaves no room.
  err = failed_batches(510, "fg");
  ASSERT_TRUE(err);
  EXPECT_EQ(std::count(err->begin(), err->end(), '\n'), 2) << *err;
}

TEST(NewRollingFile, MakesMissingDirectoriesForTheServiceAccount) {
  const fs::path base = testing_support::MakeScratchDir();
  const int old_mask = platform::testing::SetFileCreationMask(022);
  // Differs from the 0750 given to new directories, so the last check can tell whether this one
  // was changed.
  fs::permissions(base, static_cast<fs::perms>(0755));
  auto file = newRollingFile(base / "a" / "b" / "float_server.log", 0, 1);
  // Put back before the first assertion that can leave the test, so a failure does not pass the
  // mask on to later tests.
  platform::testing::SetFileCreationMask(old_mask);
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_TRUE(fs::is_directory(base / "a" / "b"));
  if (old_mask >= 0) {
    EXPECT_EQ(fs::status(base / "a").permissions(),
              static_cast<fs::perms>(0750));
    EXPECT_EQ(fs::status(base / "a" / "b").permissions(),
              static_cast<fs::perms>(0750));
    // A directory that was there keeps its permissions.
    EXPECT_EQ(fs::status(base).permissions(), static_cast<fs::perms>(0755));
  }
  fs::remove_all(base);
}

TEST_F(RollingFileTest, CleanupKeepsTheNewestByNameTime) {
  // Files that only look like rotated copies are never touched.
  const std::vector<std::string> foreign = {
      "float_server-2001-01-01T00-00-00.000.log.gz",
      "other-2001-01-01T00-00-00.000.log",
      "float_server-2001-13-01T00-00-00.000.log"};
  for (const auto& name : foreign) WriteFile(dir_ / name, "x");
  auto file = Make(10, 10);
  std::vector<std::string> expected;
  for (int i = 0; i <= 11; ++i) {  // the first line opens, then 11 rotations
    now_ms_ = kT0 + 1000 * i;
    ASSERT_TRUE(file->Write(Line(10, 'a')).ok());
    if (i > 0) expected.push_back(Backup(kT0 + 1000 * i));
    // Without this wait the count below would depend on how far the cleaner's thread had got.
    file->WaitForCleanupForTesting();
    // Ten rotations have made exactly the ten copies to keep, so nothing has been deleted yet.
    if (i == 10) {
      EXPECT_EQ(Names().size(), 10u + 1 + foreign.size());
    }
  }
  expected.erase(expected.begin());  // the eleventh rotation removed the oldest
  expected.insert(expected.end(), foreign.begin(), foreign.end());
  expected.push_back("float_server.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_THAT(Names(), ElementsAreArray(expected));
}

TEST_F(RollingFileTest, ZeroBackupsKeepsAll) {
  auto file = Make(10, 0);
  for (int i = 0; i < 15; ++i) {
    now_ms_ = kT0 + i;
    ASSERT_TRUE(file->Write(Line(10, 'a')).ok());
  }
  file->WaitForCleanupForTesting();
  // Fourteen copies and the current file: the first of the fifteen lines opens the file and does
  // not rotate.
  EXPECT_EQ(Names().size(), 15u);
}

TEST_F(RollingFileTest, BufferedLinesWaitForFlush) {
  auto file = Make(1000);
  std::atomic<int> wakes{0};
  file->SetBuffered([&] { ++wakes; });
  for (char c : std::string("abc")) ASSERT_TRUE(file->Write(Line(10, c)).ok());
  // The first line has opened the file, so it exists, but all three lines are still in memory.
  EXPECT_EQ(ReadFile(dir_ / "float_server.log"), "");
  EXPECT_EQ(wakes.load(), 1);  // once per batch, not per line
  file->Flush();
  EXPECT_EQ(ReadFile(dir_ / "float_server.log"),
            Line(10, 'a') + Line(10, 'b') + Line(10, 'c'));
  ASSERT_TRUE(file->Write(Line(10, 'd')).ok());
  // The destructor goes back to unbuffered, which drains 'd' before the file is closed: 30 + 10
  // bytes.
  file.reset();  // closing writes the rest
  EXPECT_EQ(ReadFile(dir_ / "float_server.log").size(), 40u);
}

// Can be rebuilt from `t` and `i`, so a line read back is checked in full. The 0 to 49 dots vary
// the length, so rotations fall at different fill levels.
std::string WriterLine(int t, int i) {
  return "writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
         std::string(i % 50, '.');
}

// Many writers, a flusher and rotations: every line lands whole, exactly
// once, and no file passes the limit.
TEST_F(RollingFileTest, ConcurrentWritersNeverSplitALine) {
  // No backup limit, so cleanup deletes nothing and each line written can still be found.
  auto file = Make(4096);
  {
    // In an inner block, so that it is destroyed before the file it points to.
    Flusher flusher({file.get()});
    file->SetBuffered([&flusher] { flusher.Wake(); });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          now_ms_.fetch_add(1);
          // In a thread this assertion ends just the one writer; its missing lines would then show
          // in the final count.
          ASSERT_TRUE(file->Write(WriterLine(t, i) + "\n").ok());
        }
      });
    }
    for (auto& w : writers) w.join();
    // Takes out the wake while the flusher it refers to still exists, and writes what is pending.
    file->SetBuffered(nullptr);
  }
  std::set<std::string> seen;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string text = ReadFile(e.path());
    EXPECT_LE(text.size(), 4096u);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      const std::string line = text.substr(start, nl - start);
      int t = -1, i = -1;
      EXPECT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &t, &i), 2);
      // Catches a line that was cut or mixed with another, where the two numbers alone might still
      // parse.
      EXPECT_EQ(line, WriterLine(t, i));
      // The insert fails on a line seen before, in this file or another.
      EXPECT_TRUE(seen.insert(line).second) << line;
    }
    // Nothing follows the last newline, so no file ends in part of a line.
    EXPECT_EQ(start, text.size());
  }
  // 4 writers times 2000 lines. As duplicates are ruled out above, the full count means that none
  // is lost.
  EXPECT_EQ(seen.size(), 8000u);
}

TEST(NewRollingFile, CreatesTheDirectoryOrFails) {
  const fs::path dir = testing_support::MakeScratchDir();
  auto made = newRollingFile(dir / "a" / "b" / "float_server.log", 10, 1);
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_EQ((*made)->limit(), 1048576u);
  // A plain file where a parent directory is needed, so "logs" cannot be made below it.
  WriteFile(dir / "file", "x");
  auto failed =
      newRollingFile(dir / "file" / "logs" / "float_server.log", 10, 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message, ::testing::StartsWith("mkdir "));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::logger
