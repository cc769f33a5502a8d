// Tests of the log set-up, line format, level filter and outputs.
#include "services/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "platform/testing.h"
#include "services/logger/test_support.h"

namespace corvane::logger {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ReadFile;
using testing_support::ScopedTimeZone;

// Drives the logger through its public calls and compares the exact text that reaches standard
// output, standard error and the log file. The fixture pins the clock and the zone, so expected
// lines can be spelled out in full, and gives each test a scratch directory. The logger's outputs
// belong to the whole process, so a test that configures it once per case calls ResetForTesting
// before each one. Lines wait in memory, so a log file is read only after Flush or after the child
// process that wrote it has ended.
constexpr int64_t kAt = 1714572187;  // 2024-05-01 14:03:07 UTC

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    clock::SetForTesting(kAt);
    dir_ = testing_support::MakeScratchDir();
  }
  void TearDown() override {
    // Closes the log file before its directory goes, since some platforms refuse to delete an open
    // file.
    ResetForTesting();
    clock::ResetForTesting();
    fs::remove_all(dir_);
  }

  static void ConfigureConsole(int64_t level) {
    Configure(level, true, true, false, "", 10, 1, false, "");
  }
  // Flush has to run while the capture is still on: buffered lines written later would miss the
  // returned text and turn up in the real output or in the next capture.
  static std::string Stdout(const std::function<void()>& body) {
    ::testing::internal::CaptureStdout();
    body();
    Flush();
    return ::testing::internal::GetCapturedStdout();
  }
  // Without a Flush, this also checks that plain lines are on standard error by the time the
  // logging call returns.
  static std::string Stderr(const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
  }

  // Built before SetUp and destroyed after TearDown, so UTC holds for the whole test. Tests that
  // need another zone nest a second object inside.
  ScopedTimeZone utc_{"UTC0"};
  fs::path dir_;
};

// A TZ string counts hours west of Greenwich, so its sign is the reverse of the printed one: EST5
// turns 14:03 UTC into 09:03-05:00. In the CET case 1 May lies inside summer time, which makes the
// offset +02:00 and not +01:00.
TEST_F(LoggerTest, LineFormatInSeveralZones) {
  struct Case {
    const char* tz;
    const char* line;
    bool dst_rules = false;
  } cases[] = {
      {"UTC0", "[2024-05-01 14:03:07Z] INF Listening on port: 8090\n"},
      {"CET-1CEST,M3.5.0,M10.5.0/3",
       "[2024-05-01 16:03:07+02:00] INF Listening on port: 8090\n", true},
      {"EST5", "[2024-05-01 09:03:07-05:00] INF Listening on port: 8090\n"},
      {"IST-5:30", "[2024-05-01 19:33:07+05:30] INF Listening on port: 8090\n"},
  };
  for (const Case& c : cases) {
    // The summer-time case relies on the switching rules inside the TZ string, which not every
    // platform reads.
    if (c.dst_rules && !platform::testing::TimeZoneRulesInTz()) continue;
    ScopedTimeZone zone(c.tz);
    ResetForTesting();  // drops the cached stamp of the previous zone
    ConfigureConsole(1);
    EXPECT_EQ(Stdout([] { LogInfo("Listening on port:", "8090"); }), c.line)
        << c.tz;
  }
}

TEST_F(LoggerTest, TagsAndTrimmedMessage) {
  ConfigureConsole(0);
  EXPECT_EQ(Stdout([] {
              LogDebug("d");
              LogWarning("w", "x");
              LogError("e");
              // The empty second part leaves a blank after "terminal", which has to be trimmed
              // before the line end is added.
              LogInfo("Ctrl+C pressed in terminal", "");
            }),
            "[2024-05-01 14:03:07Z] DBG d\n"
            "[2024-05-01 14:03:07Z] WRN w x\n"
            "[2024-05-01 14:03:07Z] ERR e\n"
            "[2024-05-01 14:03:07Z] INF Ctrl+C pressed in terminal\n");
}

// Both lines leave in one Flush, so differing stamps show that the time is taken when a line is
// logged, and that a cached stamp is renewed once the second changes.
TEST_F(LoggerTest, StampFollowsTheClock) {
  ConfigureConsole(1);
  EXPECT_EQ(Stdout([] {
              LogInfo("a");
              clock::AdvanceForTesting(1);
              LogInfo("b");
            }),
            "[2024-05-01 14:03:07Z] INF a\n[2024-05-01 14:03:08Z] INF b\n");
}

// The far values tell clamping from wrapping at the low end too: -1000 clamps to -128 and lets
// everything through, whereas wrapped to 8 bits it would be 24 and silence every level.
TEST_F(LoggerTest, LevelFilter) {
  struct Case {
    int64_t level;
    const char* tags;
  } cases[] = {
      {0, "DBG INF WRN ERR "},
      {1, "INF WRN ERR "},
      {2, "WRN ERR "},
      {3, "ERR "},
      {4, ""},
      {-1, "DBG INF WRN ERR "},
      {-1000, "DBG INF WRN ERR "},
      {127, ""},
      {300, ""},  // clamped, not wrapped to 44
      {256, ""},  // wrapping would give 0: all
  };
  for (const Case& c : cases) {
    ResetForTesting();
    ConfigureConsole(c.level);
    const std::string out = Stdout([] {
      LogDebug("x");
      LogInfo("x");
      LogWarning("x");
      LogError("x");
    });
    std::string tags;
    // The first "] " of a line ends its stamp, and the four characters after it are the tag and a
    // blank, such as "INF ". The message "x" cannot produce a further match.
    for (size_t at = out.find("] "); at != std::string::npos;
         at = out.find("] ", at + 1)) {
      tags += out.substr(at + 2, 4);
    }
    EXPECT_EQ(tags, c.tags) << "level " << c.level;
  }
}

// Running as a service takes the console away but not the file, so console plus service without a
// file leaves logging disabled.
TEST_F(LoggerTest, OutputsByConsoleFileAndService) {
  struct Case {
    bool console, file, service;
    bool want_stdout, want_file, enabled;
  } cases[] = {
      {true, false, false, true, false, true},
      {false, true, false, false, true, true},
      {true, true, false, true, true, true},
      {true, false, true, false, false, false},
      {true, true, true, false, true, true},
      {false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    const std::string where =
        testing::PrintToString(std::vector<bool>{c.console, c.file, c.service});
    ResetForTesting();
    // Removes the previous case's file, which could otherwise pass for output of this one. The
    // reset above has closed it by then.
    fs::remove_all(dir_ / "logs");
    Configure(1, c.console, true, c.file, "logs", 10, 1, c.service,
              dir_.string());
    EXPECT_EQ(loggingEnabled(), c.enabled) << where;
    const std::string out = Stdout([] { LogInfo("hello"); });
    EXPECT_EQ(out.find("INF hello") != std::string::npos, c.want_stdout)
        << where;
    const std::string file = ReadFile(dir_ / "logs" / "float_server.log");
    EXPECT_EQ(file, c.want_file ? "[2024-05-01 14:03:07Z] INF hello\n" : "")
        << where;
  }
}

// Neither "cfg" nor "abs" exists beforehand, so the whole chain of directories has to be made. The
// absolute case must ignore the base directory.
TEST_F(LoggerTest, LogDirectoryRelativeOrAbsolute) {
  const fs::path absolute = dir_ / "abs" / "deep";
  struct Case {
    std::string directory;
    fs::path expected;
  } cases[] = {
      {"./logs", dir_ / "cfg" / "logs" / "float_server.log"},
      {"a/b", dir_ / "cfg" / "a" / "b" / "float_server.log"},
      {absolute.string(), absolute / "float_server.log"},
  };
  for (const Case& c : cases) {
    ResetForTesting();
    Configure(1, false, true, true, c.directory, 10, 1, false,
              (dir_ / "cfg").string());
    LogInfo("here");
    Flush();
    EXPECT_EQ(ReadFile(c.expected), "[2024-05-01 14:03:07Z] INF here\n")
        << c.directory;
  }
}

TEST_F(LoggerTest, DirectoryFailureLeavesTheConsole) {
  // A regular file stands where the base directory should be, so creating "logs" below it fails
  // whatever rights the test runs with.
  testing_support::WriteFile(dir_ / "blocker", "not a directory");
  std::string out;
  const std::string err = Stderr([&] {
    Configure(1, true, true, true, "logs", 10, 1, false,
              (dir_ / "blocker").string());
    out = Stdout([] { LogInfo("still here"); });
  });
  EXPECT_THAT(err,
              HasSubstr(" ERR Failed to create the logs directory! mkdir "));
  EXPECT_EQ(out, "[2024-05-01 14:03:07Z] INF still here\n");
  EXPECT_TRUE(loggingEnabled());
}

// A log file that cannot be opened (here a link planted at its path) is
// left out at its first line: the console gets every line, and standard
// error one line about the file, not one per log line.
TEST_F(LoggerTest, FileThatCannotBeOpenedLeavesTheConsole) {
  fs::create_directories(dir_ / "logs");
  testing_support::WriteFile(dir_ / "victim.txt", "keep");
  std::error_code ec;
  fs::create_symlink(dir_ / "victim.txt", dir_ / "logs" / "float_server.log",
                     ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  std::string out;
  const std::string err = Stderr([&] {
    Configure(1, true, true, true, "logs", 10, 1, false, dir_.string());
    out = Stdout([] {
      LogInfo("Starting floating license server...");
      LogInfo("Listening on port:", "8090");
      LogError("a", "b");
    });
  });
  EXPECT_EQ(out,
            "[2024-05-01 14:03:07Z] INF Starting floating license server...\n"
            "[2024-05-01 14:03:07Z] INF Listening on port: 8090\n"
            "[2024-05-01 14:03:07Z] ERR a b\n");
  EXPECT_THAT(err, ::testing::MatchesRegex(
                       "2024/05/01 14:03:07 ERR Failed to open the log file! "
                       "open [^\n]*float_server.log: [^\n]+\n"))
      << err;
  EXPECT_EQ(ReadFile(dir_ / "victim.txt"), "keep");
}

// The file comes first and refuses the line, so the console must not show it either. Stamp, tag,
// blanks and line end add 28 bytes, which gives a length of 1048604 against the limit of 1048576.
TEST_F(LoggerTest, OverLongLineReachesNoOutput) {
  Configure(1, true, true, true, "logs", 10, 1, false, dir_.string());
  const std::string big(1048576, 'x');  // the line adds stamp, tag and \n
  std::string out;
  const std::string err = Stderr([&] {
    out = Stdout([&] {
      LogInfo(big);
      LogInfo("short");
    });
  });
  const size_t length =
      big.size() + std::string("[2024-05-01 14:03:07Z] INF \n").size();
  EXPECT_THAT(err, HasSubstr("write length " + std::to_string(length) +
                             " exceeds maximum file size 1048576\n"));
  EXPECT_EQ(out, "[2024-05-01 14:03:07Z] INF short\n");
  EXPECT_EQ(ReadFile(dir_ / "logs" / "float_server.log"), out);
}

// Buffered lines are written by the exit handler, and by an explicit Flush
// before an exit that runs no handlers.
TEST_F(LoggerTest, LinesSurviveExit) {
  // Where a death test runs in a new process of this program (Windows), its
  // fixture makes a directory of its own: the child takes the parent's from
  // the environment.
  constexpr char kDirVariable[] = "CORVANE_TEST_EXIT_LOG_DIR";
  // The variable is unset only in the process that starts the test; a child that runs the fixture
  // again finds it set and keeps the parent's directory.
  const bool parent = !std::getenv(kDirVariable);
  if (parent) {
    platform::testing::SetEnvironmentVariable(kDirVariable,
                                              dir_.string().c_str());
  }
  const fs::path dir = std::getenv(kDirVariable);
  const fs::path log = dir / "logs" / "float_server.log";
  const auto configure = [&dir] {
    Configure(1, false, true, true, "logs", 10, 1, false, dir.string());
  };
  EXPECT_EXIT(
      {
        configure();
        LogInfo("at exit");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(log), "[2024-05-01 14:03:07Z] INF at exit\n");
  EXPECT_EXIT(
      {
        configure();
        LogInfo("flushed");
        Flush();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The first line is still there because the second child appends to the file it finds.
  EXPECT_EQ(ReadFile(log),
            "[2024-05-01 14:03:07Z] INF at exit\n"
            "[2024-05-01 14:03:07Z] INF flushed\n");
  if (parent) platform::testing::SetEnvironmentVariable(kDirVariable, nullptr);
}

TEST_F(LoggerTest, NothingBeforeConfigure) {
  EXPECT_FALSE(loggingEnabled());
  EXPECT_EQ(Stdout([] { LogError("silent"); }), "");
}

TEST_F(LoggerTest, PlainLoggerIgnoresTheConfiguration) {
  EXPECT_EQ(
      Stderr([] { PlainLogLine("ERR Unable to open config file!", "x"); }),
      "2024/05/01 14:03:07 ERR Unable to open config file! x\n");
  // Level 4 silences all structured lines, yet the plain line still appears, and in the zone set
  // after Configure. The empty middle part keeps the blanks on both sides, hence two between a and
  // b.
  ConfigureConsole(4);
  ScopedTimeZone zone("EST5");
  EXPECT_EQ(Stderr([] { PlainLogLine("INF a", "", "b"); }),
            "2024/05/01 09:03:07 INF a  b\n");
}

TEST(GetMessage, JoinsAndTrims) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string message;
  } cases[] = {
      {{"Listening on port:", "8090"}, "Listening on port: 8090"},
      {{"Ctrl+C pressed in terminal", ""}, "Ctrl+C pressed in terminal"},
      {{"", "a"}, "a"},
      {{" a ", " b\t"}, "a   b"},
      {{}, ""},
      {{"", ""}, ""},
      {{"\n\t x\r\n"}, "x"},
      {{"\xC2\xA0x\xE3\x80\x80"}, "x"},      // no-break and ideographic space
      {{"x\xE2\x80\xA8", "\xC2\x85"}, "x"},  // line separator, next line
      {{"caf\xC3\xA9"}, "caf\xC3\xA9"},      // a letter, not a space
  };
  for (const Case& c : cases) {
    std::string got;
    // An initializer_list has its length fixed where it is written, so each number of parts needs
    // its own call. Cases may hold two parts at most.
    switch (c.parts.size()) {
      case 0:
        got = getMessage({});
        break;
      case 1:
        got = getMessage({c.parts[0]});
        break;
      default:
        got = getMessage({c.parts[0], c.parts[1]});
        break;
    }
    EXPECT_EQ(got, c.message);
  }
}

}  // namespace
}  // namespace corvane::logger
