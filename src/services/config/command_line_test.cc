// Option parsing conventions and the help layout.
#include "services/config/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane::config {
namespace {

// Runs the option parser over tables of argument lists and compares the help listing character by
// character. The first test gives ParseArguments a record of its own for each row, while the
// second goes through ParseCommandFlags and so shares the process-wide Flags(), which it has to
// reset. The third captures both help streams in memory. In this row type a non-empty error means
// the parse must fail with exactly that message, and the expected fields count only when it is
// empty.
struct Case {
  std::vector<std::string> args;
  std::string error;  // empty: parse succeeds
  bool start, install, uninstall, help, version, service;
  std::string config;
};

// Between them the rows cover combined shorts, attached and separate values, "=value" on booleans,
// ignored words, the "--" terminator and each kind of fault. "-sca.yml" is the densest: 's' sets
// Start, then 'c' takes the remaining "a.yml" as Config.
TEST(CommandLine, ParserConventions) {
  const Case cases[] = {
      // clang-format off
      {{"--start"}, "", true, false, false, false, false, false, ""},
      {{"-siu"}, "", true, true, true, false, false, false, ""},
      {{"--start=false", "-i=true"}, "", false, true, false, false, false, false, ""},
      {{"--run-as-service"}, "", false, false, false, false, false, true, ""},
      {{"-c", "a.yml"}, "", false, false, false, false, false, false, "a.yml"},
      {{"-ca.yml"}, "", false, false, false, false, false, false, "a.yml"},
      {{"-sca.yml"}, "", true, false, false, false, false, false, "a.yml"},
      {{"--config=b.yml", "x"}, "", false, false, false, false, false, false, "b.yml"},
      {{"--config", "c.yml"}, "", false, false, false, false, false, false, "c.yml"},
      {{"run", "-v", "extra"}, "", false, false, false, false, true, false, ""},
      {{"--", "--foo", "-h"}, "", false, false, false, false, false, false, ""},
      {{"-h", "-v"}, "", false, false, false, true, true, false, ""},
      {{"--foo"}, "unknown flag: --foo", false, false, false, false, false, false, ""},
      {{"-sx"}, "unknown shorthand flag: 'x' in -sx", false, false, false, false, false, false, ""},
      {{"--config"}, "flag needs an argument: --config", false, false, false, false, false, false, ""},
      {{"-c"}, "flag needs an argument: 'c' in -c", false, false, false, false, false, false, ""},
      {{"---x"}, "bad flag syntax: ---x", false, false, false, false, false, false, ""},
      {{"--start=maybe"},
       "invalid argument \"maybe\" for \"-s, --start\" flag: invalid syntax",
       false, false, false, false, false, false, ""},
      // clang-format on
  };
  for (const Case& c : cases) {
    // A new record per row, since the parser does not clear fields set by an earlier parse.
    CommandFlags f;
    Status<Error> s = ParseArguments(c.args, f);
    // The arguments joined with spaces label each assertion, as the loop alone would not tell
    // which row failed.
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    if (!c.error.empty()) {
      // ASSERT rather than EXPECT because the next line reads the error, which a successful result
      // does not have. A failure here also ends the test before the later rows.
      ASSERT_FALSE(s.ok()) << joined;
      EXPECT_EQ(s.error().message, c.error) << joined;
      // The fields are not compared after a fault, because options before it have already been
      // stored: "-sx" sets Start before 'x' is refused, although its row lists false.
      continue;
    }
    ASSERT_TRUE(s.ok()) << joined << s.error().message;
    EXPECT_EQ(f.Start, c.start) << joined;
    EXPECT_EQ(f.Install, c.install) << joined;
    EXPECT_EQ(f.Uninstall, c.uninstall) << joined;
    EXPECT_EQ(f.Help, c.help) << joined;
    EXPECT_EQ(f.Version, c.version) << joined;
    EXPECT_EQ(f.RunAsService, c.service) << joined;
    EXPECT_EQ(f.Config, c.config) << joined;
  }
}

// A fault does not end the process here: main gets the request to end
// with 1 and the two lines to write first.
TEST(CommandLine, FaultAnswersTheUsageErrorForMain) {
  // Hides the outer Case inside this test. These lists begin with a program name, which
  // ParseCommandFlags removes.
  struct Case {
    std::vector<std::string> argv;
    std::string error_text;  // empty: parse succeeds
    bool start;
  };
  // Built from the running test binary's name, because the hint uses ExecutableBaseName() and not
  // the "corvane" given as first argument.
  const std::string hint =
      "Try '" + ExecutableBaseName() + " --help' for usage information\n";
  const Case cases[] = {
      {{"corvane", "--foo", "-v"}, "unknown flag: --foo\n", false},
      {{"corvane", "-c"}, "flag needs an argument: 'c' in -c\n", false},
      {{"corvane", "-s"}, "", true},
  };
  for (const Case& c : cases) {
    // Without this reset a Start set by one row would still be true in the next, as a plain parse
    // only adds to the record.
    Flags() = CommandFlags{};
    Status<models::ExitRequest> parsed = ParseCommandFlags(c.argv);
    if (c.error_text.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.argv[1];
      EXPECT_EQ(Flags().Start, c.start) << c.argv[1];
      continue;
    }
    ASSERT_FALSE(parsed.ok()) << c.argv[1];
    EXPECT_EQ(parsed.error().code, 1) << c.argv[1];
    EXPECT_EQ(parsed.error().error_text, c.error_text) << c.argv[1];
    EXPECT_EQ(parsed.error().output_text, hint) << c.argv[1];
  }
  // Leaves the shared record at its defaults for tests that run later in the same process.
  Flags() = CommandFlags{};
}

// Adding, renaming or reordering a visible option changes this expected text, and a longer name
// can shift the help column of every line. "--run-as-service" does not appear because its row has
// no help text.
TEST(CommandLine, HelpLayout) {
  std::ostringstream out, err;
  PrintCommandFlagsHelp(out, err);
  EXPECT_EQ(out.str(), "Usage: " + ExecutableBaseName() + " [options...]\n");
  const std::string pad38 = std::string(38, ' ');
  const std::string expected =
      "  -s, --start                         Starts the server in the "
      "terminal\n"
      "  -i, --install                       Installs the server as a service "
      "to run at the system startup\n"
      "  -u, --uninstall                     Stops the server and uninstalls "
      "it from the system\n"
      "  -h, --help                          Display usage\n"
      "  -v, --version                       Display server version\n"
      "  -c, --config string                 Path of the config file\n"
      "      --service-name string           Name to be used when installing "
      "the server as a service\n"
      "      --service-display-name string   Name to be displayed in services "
      "(Windows only)\n";
  EXPECT_EQ(err.str(), expected);
  std::istringstream lines(err.str());
  for (std::string line; std::getline(lines, line);) {
    // Index 38 is where help starts: the widest column has 35 characters and three spaces follow
    // it. Index 37 is therefore the last space of the padding on each line.
    EXPECT_NE(line[38], ' ') << line;
    EXPECT_EQ(line[37], ' ') << line;
  }
}

}  // namespace
}  // namespace corvane::config
