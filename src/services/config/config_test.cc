// Tests of the configuration reader: the search, the loose decoding, the
// checks with their exact plain-logger lines, and the path operations.
#include "services/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "services/config/configuration.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

// Every field as text, so a whole record can be compared and printed.
std::string Dump(const Configuration& c) {
  // Texts go inside angle brackets, so an empty string still shows as <> and a stray blank at
  // either end is visible. Two records are compared by comparing their dumps, which makes a failed
  // EXPECT_EQ print both of them in full.
  std::ostringstream out;
  // Each item gets its own brackets, so one entry "a,b" gives [<a,b>] while two entries give
  // [<a><b>]. A comma text that was not split therefore cannot pass for a split one.
  auto list = [&out](const std::vector<std::string>& items) {
    out << '[';
    for (const std::string& item : items) out << '<' << item << '>';
    out << "] ";
  };
  out << c.Server.Port << ' ' << c.Server.LeaseDuration << ' '
      << c.Server.MaxOfflineLeaseDuration << ' '
      << c.Server.LeaseDurationGracePeriod << ' ' << c.Server.EnableIpv6 << ' ';
  list(c.Server.BlockedIps);
  out << c.Server.MaxConnectionsPerIp << ' ' << c.Server.MaxLeasesPerIp << ' '
      << c.Server.MaxLeases << ' ';
  out << '<' << c.Auth.ApiKey << "> ";
  for (const Admin& a : c.Auth.Admins) {
    out << '{' << a.Username << '|' << a.Password << '|' << a.PasswordHash
        << "} ";
  }
  out << c.Logging.LogLevel << ' ' << c.Logging.Console.Enabled << ' '
      << c.Logging.Console.NoColor << ' ' << c.Logging.File.Enabled << ' '
      << c.Logging.File.Directory << ' ' << c.Logging.File.MaxBackups << ' '
      << c.Logging.File.MaxSize << ' ' << c.Ssl.Enabled << " <"
      << c.Ssl.CertificateFilePath << "> <" << c.Ssl.CertificateKeyFilePath
      << "> ";
  list(c.Proxy.TrustedProxies);
  out << '<' << c.Persistence.Directory << "> " << c.Persistence.Journal << ' '
      << c.Persistence.JournalMaxBytes << ' ' << c.Persistence.OnJournalFailure;
  out << " <" << c.Seats.PoolKey << "> ";
  // Only the name and the seat count of a pool are written here. The rule members of a pool are
  // compared through operator== in PolicyAndPoolRulesDecodeOrNameTheirFault instead.
  for (const SeatPool& p : c.Seats.Pools) {
    out << '{' << p.Name << '|' << p.Seats << "} ";
  }
  out << c.Usage.Enabled << ' ' << c.Usage.MinuteDays << ' ' << c.Usage.HourDays
      << ' ' << c.Usage.DayDays << ' ' << c.Usage.EventDays << " <"
      << c.Usage.TimeZone << '>';
  return out.str();
}

// What one call of Read leaves behind, apart from the record itself, which the tests fetch through
// Config().
struct Outcome {
  int code = 0;                    // 0 on success
  std::vector<std::string> lines;  // plain-logger lines without the time stamp
};

// A temporary executable directory, working directory and a third directory
// for --config, with the reader reset to look at them.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes that run at the same time in separate directory
    // trees.
    std::random_device random;
    fs::path root = fs::temp_directory_path() /
                    ("corvane-config-test-" + std::to_string(random()));
    for (const char* sub : {"exe", "work", "other"}) {
      fs::create_directories(root / sub);
    }
    // The temporary directory may be reached through a symbolic link. The canonical form is used
    // because the tests compare whole paths as text, and the working directory comes back from the
    // system with its links resolved.
    root_ = fs::canonical(root);
    exe_ = root_ / "exe";
    work_ = root_ / "work";
    other_ = root_ / "other";
    // Has to be taken before the working directory is switched: TearDown returns to it, and the
    // search for the example file starts from it.
    saved_cwd_ = fs::current_path();
    fs::current_path(work_);
    // The executable directory and the working directory are both switched before the defaults are
    // set, since the tests expect a fresh search list to be exactly exe_ followed by work_.
    SetExecutableDirectoryForTesting(exe_.string());
    setConfigFileDefaults();
  }

  void TearDown() override {
    // The working directory lies inside root_, and some systems refuse to remove a directory that
    // is a process's current one, so the test leaves it before the tree is deleted.
    fs::current_path(saved_cwd_);
    SetExecutableDirectoryForTesting("");
    setConfigFileDefaults();
    // With an error code remove_all reports a failure without throwing, so a leftover temporary
    // directory does not turn a passing test into a failing one.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void Write(const fs::path& path, std::string_view text) {
    // Binary mode keeps line ends and control bytes as the test wrote them, on which the expected
    // line and column numbers depend. The stream is a temporary, so the file is flushed and closed
    // when this statement ends and a following Read sees all of it. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << text;
  }

  static Outcome Read() {
    // googletest allows one stderr capture at a time, so every start needs its matching
    // GetCapturedStderr. Nothing may return between the two, or the next Read would abort.
    testing::internal::CaptureStderr();
    Status<models::CorvaneError> status = ReadConfigFile();
    std::istringstream err(testing::internal::GetCapturedStderr());
    Outcome outcome;
    outcome.code = status ? 0 : status.error().Code;
    // The stamp takes 10 characters for the date, a blank, 8 for the time and another blank, 20 in
    // all. A line shorter than that cannot carry a stamp and is kept whole, so unexpected output
    // shows up in the failure message, where substr(20) would throw.
    for (std::string line; std::getline(err, line);) {
      // "YYYY/MM/DD HH:MM:SS " comes first.
      outcome.lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return outcome;
  }

  // Writes `text` as the executable directory's config.yml and reads it.
  Outcome ReadText(std::string_view text) {
    // The same file is overwritten on every call, so a test can loop over many texts. exe_ is
    // searched first, but config.json, config.toml and config.yaml come before config.yml there,
    // so a test that leaves one of those in exe_ would no longer read `text`.
    Write(exe_ / "config.yml", text);
    return Read();
  }

  // Builds the complete line logged when no candidate is found. The caller passes the directories
  // in search order; they are joined with single blanks, without quotes of their own.
  std::string NotFound(const std::string& name,
                       const std::vector<fs::path>& dirs) {
    std::string list;
    for (const fs::path& dir : dirs) {
      list += (list.empty() ? "" : " ") + dir.string();
    }
    // The list is shown quoted, its backslashes (Windows paths) escaped.
    for (size_t i = list.find('\\'); i != std::string::npos;
         i = list.find('\\', i + 2)) {
      // The insertion moves the original backslash to i + 1, so the search resumes at i + 2. For
      // a\b the backslash at 1 becomes a pair at 1 and 2, and the next look starts at 3. Resuming
      // any earlier would find the same backslash again and loop for ever.
      list.insert(i, 1, '\\');
    }
    return "ERR Unable to open config file! Config File \"" + name +
           "\" Not Found in \"[" + list + "]\"";
  }

  // The first four are the temporary tree that SetUp creates and TearDown removes. saved_cwd_ lies
  // outside that tree and is only returned to.
  fs::path root_, exe_, work_, other_, saved_cwd_;
};

// An empty file, a file of comments, a lone byte order mark and the shipped example must all
// decode to an untouched record without a log line. The example may therefore show only default
// values for the fields that Dump writes: changing such a default means changing
// examples/config.yml too.
TEST_F(ConfigTest, EmptyFileAndExampleFileGiveTheDefaults) {
  // __FILE__ is relative to the build directory when ccache's base
  // directory rewrites it, and ctest runs the tests in a directory below.
  std::ifstream example;
  // Tries each directory from the original working directory upwards as the base of __FILE__. If
  // __FILE__ is ../src/services/config/config_test.cc, relative to /r/build, and the test runs in
  // /r/build/src, the first try misses and the second, from /r/build, reaches
  // /r/examples/config.yml. An absolute __FILE__ replaces `dir` altogether, so the first try
  // already decides.
  for (fs::path dir = saved_cwd_; !example.is_open(); dir = dir.parent_path()) {
    example.open((dir / __FILE__).parent_path() /
                 "../../../examples/config.yml");
    // The root directory is its own parent. Without this stop a missing example would keep the
    // loop running for ever instead of failing the assertion below.
    if (dir == dir.parent_path()) break;
  }
  ASSERT_TRUE(example.is_open()) << "examples/config.yml not found";
  std::stringstream example_text;
  example_text << example.rdbuf();
  for (std::string text : {std::string(), std::string("# nothing\n"),
                           std::string("\xEF\xBB\xBF"), example_text.str()}) {
    Outcome outcome = ReadText(text);
    EXPECT_EQ(outcome.code, 0) << text;
    // googletest evaluates the streamed message only when the check fails, so lines[0] is not
    // touched while the list is empty. Other tests here rely on the same thing.
    EXPECT_TRUE(outcome.lines.empty()) << outcome.lines[0];
    EXPECT_EQ(Dump(Config()), Dump(Configuration{}));
  }
}

// Every failing check, its code and its exact lines ("*" ends a prefix).
TEST_F(ConfigTest, FailuresGiveTheirCodesAndLines) {
  struct Case {
    std::string text;
    int code;
    std::vector<std::string> lines;
  };
  // Code 201 stands for a file that cannot be opened or parsed, 202 for a parsed value that does
  // not suit its key, and 211 to 213 for the checks on the decoded record. The same key twice in
  // the same spelling is a parse error (201); port beside PORT is noticed only when the keys are
  // matched without case (202).
  const std::string k201 = "ERR Unable to open config file! ";
  const std::string k202 = "ERR Invalid config file! ";
  const std::string kParse = k201 + "While parsing config: ";
  const std::string kNotUtf8 = kParse + "the file is not UTF-8 text: ";
  // Columns count from 1: in "  apiKey: caf\xE9" ten characters precede the value, so the bad byte
  // stands in column 14. The text with the NUL needs its length, 19, because a plain literal would
  // end at the NUL. The UTF-16 text has no length, so just its first three bytes reach the file,
  // and they are enough for the message. In the last entry the warning precedes the error, which
  // fixes the order: durations are clamped before the proxies are checked.
  const Case cases[] = {
      {"server: [1, 2\n", 201, {kParse + "line 2, column 1: *"}},
      {"server:\n  port: 1\n  port: 2\n",
       201,
       {kParse + "line 3, column 3: key \"port\" is given twice"}},
      {"just a word\n",
       201,
       {kParse + "line 1, column 1: the top level must be a map of keys"}},
      {"- a\n- b\n", 201, {kParse + "*"}},
      {std::string("server:\n  port: 1\0\n", 19),
       201,
       {kNotUtf8 + "control character 0x00 at line 2, column 10"}},
      {"auth:\n  apiKey: caf\xE9\n",
       201,
       {kNotUtf8 + "invalid byte sequence at line 2, column 14"}},
      {"\xFF\xFEs\0e\0",
       201,
       {kParse + "the file is UTF-16 or UTF-32 text; save it as UTF-8"}},
      {"server:\n  port: abc\n",
       202,
       {k202 + "server.port: expected a whole number from 0 to 65535, got "
               "\"abc\""}},
      {"server:\n  port: 65536\n",
       202,
       {k202 + "server.port: \"65536\" is outside 0 to 65535"}},
      {"server:\n  port: -1\n",
       202,
       {k202 + "server.port: \"-1\" is outside 0 to 65535"}},
      {"server:\n  port: 80.5\n", 202, {k202 + "server.port: expected*"}},
      {"server:\n  port: [1]\n", 202, {k202 + "server.port: expected*"}},
      {"server:\n  leaseDuration: 9223372036854775808\n",
       202,
       {k202 + "server.leaseDuration: \"9223372036854775808\" does not fit in "
               "a 64-bit whole number"}},
      {"server:\n  maxConnectionsPerIp: -1\n",
       202,
       {k202 + "server.maxConnectionsPerIp: \"-1\" is outside 0 to 1000000"}},
      {"server:\n  maxLeasesPerIp: -1\n",
       202,
       {k202 + "server.maxLeasesPerIp: \"-1\" is outside 0 to 1000000000"}},
      {"server:\n  maxLeases: 1000000001\n",
       202,
       {k202 + "server.maxLeases: \"1000000001\" is outside 0 to 1000000000"}},
      {"persistence:\n  journalMaxBytes: -1\n",
       202,
       {k202 + "persistence.journalMaxBytes: \"-1\" is outside 0 to "
               "9223372036854775807"}},
      {"persistence:\n  journalMaxBytes: 1048575\n",
       202,
       {k202 + "persistence.journalMaxBytes: expected 0 (no bound) or at "
               "least 1048576 (1 MiB)"}},
      {"persistence:\n  onJournalFailure: fail\n",
       202,
       {k202 + "persistence.onJournalFailure: expected serve or refuse"}},
      {"usage:\n  hourDays: 0\n",
       202,
       {k202 + "usage.hourDays: \"0\" is outside 1 to 36500"}},
      {"usage:\n  timeZone: Mars/Olympus\n",
       202,
       {k202 + "usage.timeZone: expected UTC, UTC+HH:MM or a time zone name "
               "such as Europe/Berlin"}},
      {"server:\n  enableIpv6: yes\n",
       202,
       {k202 + "server.enableIpv6: expected true, false, 1 or 0, got \"yes\""}},
      {"server: 5\n", 202, {k202 + "server: expected a map of keys"}},
      {"server:\n  port: 1\n  PORT: 2\n",
       202,
       {k202 + "server.port: given more than once (keys ignore case)"}},
      {"auth:\n  apiKey: {a: 1}\n",
       202,
       {k202 + "auth.apiKey: expected a text, got a map"}},
      {"auth:\n  admins:\n    - username: a\n    - [x]\n",
       202,
       {k202 + "auth.admins[1]: expected a map"}},
      {"auth:\n  admins: [{username: [a]}]\n",
       202,
       {k202 + "auth.admins[0].username: expected a text, got a list"}},
      {"proxy:\n  trustedProxies: [[1]]\n",
       202,
       {k202 + "proxy.trustedProxies: expected a list of texts, got a nested "
               "list"}},
      // The certificate check comes first, and no clamp runs after it.
      {"ssl:\n  enabled: true\nserver:\n  leaseDuration: 1\n",
       211,
       {"ERR SSL certificate file path is missing!"}},
      {"ssl:\n  enabled: true\n  certificateFilePath: c.pem\n",
       212,
       {"ERR SSL certificate key file path is missing!"}},
      {"proxy:\n  trustedProxies: [10.0.0.0/8]\n",
       213,
       {"ERR Invalid proxy format! Please ensure all entries are valid IP "
        "addresses."}},
      {"proxy:\n  trustedProxies: 10.0.0.1, proxy.example\n"
       "server:\n  leaseDuration: 1\n",
       213,
       {"WRN Minimum allowed value for 'server.leaseDuration' is 30 seconds. "
        "Default set to 30 seconds.",
        "ERR Invalid proxy format! Please ensure all entries are valid IP "
        "addresses."}},
  };
  for (const Case& c : cases) {
    Outcome outcome = ReadText(c.text);
    EXPECT_EQ(outcome.code, c.code) << c.text;
    // ASSERT, not EXPECT, because the loop below indexes both lists by the same position. A wrong
    // number of lines ends the test here, so later cases do not run.
    ASSERT_EQ(outcome.lines.size(), c.lines.size()) << c.text;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      const std::string& want = c.lines[i];
      // The star and whatever the real line holds from that position on are left out of the
      // comparison. back() needs a non-empty text, so an expected line must not be "". A real line
      // shorter than the prefix simply compares unequal, as substr cuts at the end.
      if (want.back() == '*') {
        EXPECT_EQ(outcome.lines[i].substr(0, want.size() - 1),
                  want.substr(0, want.size() - 1));
      } else {
        EXPECT_EQ(outcome.lines[i], want);
      }
    }
  }
}

// Texts that yaml-cpp reads although they are not YAML are refused like
// any other syntax error, before any value is looked at.
TEST_F(ConfigTest, TextsThatAreNotYamlEndWith201) {
  // Each entry of the table holds just the position and the reason; the common start is added when
  // the line is compared.
  const std::string kParse =
      "ERR Unable to open config file! While parsing config: ";
  const std::string kEof = "illegal EOF in scalar";
  const std::string kTab = "illegal tab when looking for indentation";
  const std::string kComment = "a comment must follow a blank";
  const std::string kNewDocument = "a new document must start with \"---\"";
  const std::pair<std::string, std::string> cases[] = {
      // A quoted scalar still open at the end runs to the end of the text.
      {"server:\n  port: \"8090\n", "line 3, column 1: " + kEof},
      {"server:\n  port: '8090\n\n", "line 4, column 1: " + kEof},
      {"auth:\n  apiKey: \"a\\\"\n", "line 3, column 1: " + kEof},
      {"auth:\n  apiKey: 'it''s\n", "line 3, column 1: " + kEof},
      {"auth:\n  apiKey: &k !!str \"x\n", "line 3, column 1: " + kEof},
      {"server:\n  port: \"8090\n  leaseDuration: 60\n",
       "line 4, column 1: " + kEof},
      {"server:\n  port: 1\n\"ssl: x\n", "line 4, column 1: " + kEof},
      {"server: {port: 1}\n---\nother: 'x\n", "line 4, column 1: " + kEof},
      // A block node indented with a tab, or with too few spaces before one.
      {"auth:\n\tabc\n", "line 2, column 1: " + kTab},
      {"auth:\n  apiKey:\n  \tabc\n", "line 3, column 3: " + kTab},
      {"auth:\n\t\"x\"\n", "line 2, column 1: " + kTab},
      {"auth:\n  apiKey:\n \tabc\n", "line 3, column 2: " + kTab},
      {"proxy:\n  trustedProxies:\n  -\n  \t10.0.0.1\n",
       "line 4, column 3: " + kTab},
      {"auth: &k\n\t{apiKey: x}\n", "line 2, column 1: " + kTab},
      // "#" straight after a closing quote or bracket is no comment.
      {"auth:\n  apiKey: \"x\"#c\n", "line 2, column 14: " + kComment},
      {"auth:\n  apiKey: 'x'#c\n", "line 2, column 14: " + kComment},
      {"proxy:\n  trustedProxies: [10.0.0.1]#c\n",
       "line 2, column 29: " + kComment},
      {"server: {port: 1}#c\n", "line 1, column 18: " + kComment},
      {"proxy:\n  trustedProxies: [\"::1\"#c\n  ]\n",
       "line 2, column 25: " + kComment},
      {"server:\n  blockedIps: [[a]#b\n  ]\n",
       "line 2, column 19: " + kComment},
      // Directives stand before a document and are followed by "---".
      {"%YAML 1.2\nserver: {port: 1}\n",
       "line 2, column 1: a directive must be followed by \"---\""},
      {"%YAML 1.2\n",
       "line 2, column 1: a directive must be followed by \"---\""},
      {"server: {port: 1}\n...\n%YAML 1.2\nother: 1\n",
       "line 4, column 1: a directive must be followed by \"---\""},
      {"server:\n  port: 1\n%YAML 1.2\n",
       "line 3, column 1: a directive must come before the document"},
      // Text back left of the top-level map is no part of it.
      {"  server:\n    port: 1\nauth: {apiKey: k}\n",
       "line 3, column 1: " + kNewDocument},
      {"  server: {port: 1}\n~\n", "line 2, column 1: " + kNewDocument},
      // A later document is parsed too.
      {"server: {port: 1}\n---\n[\n", "line 4, column 1: *"},
      // yaml-cpp would report empty documents here for ever.
      {"!!str \n&&x/, &&apiKey: && a-",
       "the text does not end as a series of documents"},
  };
  for (const auto& [text, message] : cases) {
    Outcome outcome = ReadText(text);
    EXPECT_EQ(outcome.code, 201) << text;
    // Exactly one line is expected, so a refused text must not produce a decoding error or a clamp
    // warning on top of the syntax error.
    ASSERT_EQ(outcome.lines.size(), 1u) << text;
    if (message.back() == '*') {
      EXPECT_EQ(outcome.lines[0].substr(0, kParse.size() + message.size() - 1),
                kParse + message.substr(0, message.size() - 1))
          << text;
    } else {
      EXPECT_EQ(outcome.lines[0], kParse + message) << text;
    }
  }
}

// Quotes, tabs, "#" and "%" where YAML allows them pass the strict checks.
TEST_F(ConfigTest, ValidYamlPassesTheStrictChecks) {
  // Many entries are near twins of refused ones. Under a key indented by two, three blanks and
  // then a tab pass, while two blanks and a tab are refused: the blanks alone must already indent
  // the node deeper than its parent. The literal with the byte order mark is split in two because
  // the "a" of auth would otherwise be read as a further hexadecimal digit of \xBF.
  const std::string texts[] = {
      "server:\n  port: \"8090\"\n",
      "auth:\n  apiKey: \"a\tb\"\n",
      "auth:\n  apiKey: 'it''s'\n",
      "auth:\n  apiKey: \"a \\\"q\\\" \\\\\"\n",
      "auth:\n  apiKey: it's \"plain\"\n",
      "auth:\n  apiKey: a#b\n",
      "auth:\n  apiKey: \"a#b\" #c\n",
      "auth:\n  apiKey: 'x'\t# tab, then a comment\n",
      "server:\n  port:\t8090\t# tabs after content\n",
      "# a \"quote in a comment\nserver: {port: 1}  # it's\n",
      "auth:\n  apiKey: |\n    say \"hi\n    it's [not {a flow\n    \tand a "
      "tab\n",
      "auth:\n  apiKey: >-\n    'open\n",
      "auth:\n  apiKey: \"multi\n    line\"\n",
      "auth:\n  apiKey:\n   \tabc\n",
      "auth:\n \t{apiKey: k}\n",
      "proxy:\n  trustedProxies:\n  -\n   \t10.0.0.1\n",
      "server:\n  blockedIps:\n  - \t10.0.0.1\n  -\t10.0.0.2\n",
      "server:\n  blockedIps: [\"::1\",\n    '127.0.0.1', \"a]b\"]  # x\n",
      "proxy: {trustedProxies: [!!str \"::1\"]}\n",
      "{\"server\": {\"port\": 1}, \"auth\": {\"apiKey\":\"k\"}}\n",
      "\t{server: {port: 1}}\n",
      "\xEF\xBB\xBF"
      "auth:\r\n  apiKey: \"k\"\r\n",
      "? server\n: {port: 1}\n",
      "base: &b {port: 9}\nserver: *b\n",
      "%YAML 1.2\n---\nserver: {port: 1}\n",
      "server: {port: 1}\n...\n%YAML 1.2\n---\nother: 1\n",
      "server: {port: 1}\n---\nother: [x]\n--- |\n%not a directive\n",
      "...\nserver: {port: 1}\n",
      "server:\n  port: 1\n\n  \n",
  };
  // Only acceptance is checked: code 0 and silence. What the texts decode to is not compared here,
  // so a new entry shows that the strict checks let a text through and nothing about its values.
  for (const std::string& text : texts) {
    Outcome outcome = ReadText(text);
    EXPECT_EQ(outcome.code, 0) << text;
    EXPECT_TRUE(outcome.lines.empty()) << text << outcome.lines[0];
  }
}

TEST_F(ConfigTest, PortBoundsAndSslWithBothPathsPass) {
  // Both ends of the range are included; 65536 and -1, just outside, are in the failure table. The
  // text is pasted into the YAML as it stands, so the escaped quotes make 8080 a quoted scalar,
  // which must still convert, as must a leading plus sign.
  for (auto [text, port] : std::vector<std::pair<std::string, int>>{
           {"0", 0}, {"65535", 65535}, {"\"8080\"", 8080}, {"+80", 80}}) {
    Outcome outcome = ReadText("server:\n  port: " + text + "\n");
    EXPECT_EQ(outcome.code, 0) << text;
    EXPECT_EQ(Config().Server.Port, port);
  }
  // No c.pem is created in the test's directories and the read still passes: this check asks that
  // both paths be given, not that the files exist.
  Outcome outcome = ReadText(
      "ssl:\n  enabled: true\n  certificateFilePath: c.pem\n"
      "  certificateKeyFilePath: /k.pem\n");
  EXPECT_EQ(outcome.code, 0);
  EXPECT_TRUE(outcome.lines.empty());
}

// serve or refuse in any letter case; serve when absent.
TEST_F(ConfigTest, OnJournalFailureIsServeOrRefuse) {
  // The empty text stands for an absent key: it makes ReadText write an empty file, so that row
  // tests the default. The other rows also spell the key itself in lower case.
  for (auto [text, refuses] :
       std::vector<std::pair<std::string, bool>>{{"", false},
                                                 {"serve", false},
                                                 {"Refuse", true},
                                                 {"'REFUSE'", true}}) {
    Outcome outcome = ReadText(
        text.empty() ? "" : "persistence:\n  onjournalfailure: " + text + "\n");
    EXPECT_EQ(outcome.code, 0) << text;
    EXPECT_TRUE(outcome.lines.empty()) << text;
    EXPECT_EQ(Config().Persistence.RefusesUnsavedChanges(), refuses) << text;
  }
}

// 0 turns the journal's bound off; from a megabyte up any size is taken.
TEST_F(ConfigTest, JournalBoundIsZeroOrAMegabyteAndMore) {
  // 1048576 is the smallest bound apart from 0; one byte less is refused in the failure table.
  // 4294967296 is 2 to the power of 32 and would become 0 if the value passed through a 32-bit
  // type, which here would silently mean no bound. The last row is the largest value the type can
  // hold.
  for (auto [text, bytes] : std::vector<std::pair<std::string, int64_t>>{
           {"0", 0},
           {"1048576", 1048576},
           {"'4294967296'", 4294967296},
           {"9223372036854775807", INT64_MAX}}) {
    Outcome outcome =
        ReadText("persistence:\n  JOURNALMAXBYTES: " + text + "\n");
    EXPECT_EQ(outcome.code, 0) << text;
    EXPECT_TRUE(outcome.lines.empty()) << text;
    EXPECT_EQ(Config().Persistence.JournalMaxBytes, bytes) << text;
  }
}

// A duration beyond its clamp is not an error: the read succeeds, the bound takes the value's
// place and one warning is logged. This differs from keys such as server.port, where a number out
// of range refuses the file.
TEST_F(ConfigTest, DurationsAreClampedAtTheirBounds) {
  const std::string kLease =
      "WRN Minimum allowed value for 'server.leaseDuration' is 30 seconds. "
      "Default set to 30 seconds.";
  const std::string kGraceLow =
      "WRN Minimum allowed value for 'server.leaseDurationGracePeriod' is 15 "
      "seconds. Default set to 15 seconds.";
  const std::string kGraceHigh =
      "WRN Maximum allowed value for 'server.leaseDurationGracePeriod' is 60 "
      "seconds. Default set to 60 seconds.";
  const std::string kOffline =
      "WRN Maximum offline lease duration cannot be less than 30. Default set "
      "to 30.";
  struct Case {
    std::string key;
    std::string value;
    int64_t expected;
    std::string warning;  // empty: none
  };
  // Each clamp is tried on the bound and one step past it: 29 becomes 30 with a warning, 30 stays
  // silent, 61 becomes 60. The smallest 64-bit number must be clamped as well, not refused. The
  // 3600 row shows that the offline duration has no upper clamp at that size.
  const Case cases[] = {
      {"leaseDuration", "10", 30, kLease},
      {"leaseDuration", "29", 30, kLease},
      {"leaseDuration", "-9223372036854775808", 30, kLease},
      {"leaseDuration", "30", 30, ""},
      {"leaseDuration", "31", 31, ""},
      {"leaseDurationGracePeriod", "0", 15, kGraceLow},
      {"leaseDurationGracePeriod", "14", 15, kGraceLow},
      {"leaseDurationGracePeriod", "15", 15, ""},
      {"leaseDurationGracePeriod", "60", 60, ""},
      {"leaseDurationGracePeriod", "61", 60, kGraceHigh},
      {"leaseDurationGracePeriod", "100", 60, kGraceHigh},
      {"maxOfflineLeaseDuration", "29", 30, kOffline},
      {"maxOfflineLeaseDuration", "30", 30, ""},
      {"maxOfflineLeaseDuration", "3600", 3600, ""},
  };
  for (const Case& c : cases) {
    Outcome outcome = ReadText("server:\n  " + c.key + ": " + c.value + "\n");
    EXPECT_EQ(outcome.code, 0);
    const ServerConfig& s = Config().Server;
    // Any key other than the first two is looked up in MaxOfflineLeaseDuration, so a row for a new
    // key needs its own branch here.
    int64_t got = c.key == "leaseDuration" ? s.LeaseDuration
                  : c.key == "leaseDurationGracePeriod"
                      ? s.LeaseDurationGracePeriod
                      : s.MaxOfflineLeaseDuration;
    EXPECT_EQ(got, c.expected) << c.key << " " << c.value;
    // The whole list is compared, so a warning too many fails as well. Each text sets one
    // duration, and the defaults of the other two (from 60, 30 and 15) lie within their clamps, so
    // at most the one warning is due.
    std::vector<std::string> want;
    if (!c.warning.empty()) want.push_back(c.warning);
    EXPECT_EQ(outcome.lines, want) << c.key << " " << c.value;
  }
}

TEST_F(ConfigTest, KeysIgnoreCaseAndValuesConvertLoosely) {
  // One text mixes the accepted forms: keys in any case, quoted numbers and booleans, 0 for false,
  // a comma text with uneven blanks for a list, and unknown keys, even with nested values, that
  // are skipped. logging.file.maxSize is a single dotted key at the top level, yet it must land in
  // the same record as the nested file map above it.
  Outcome outcome = ReadText(
      "SERVER:\n"
      "  PORT: '9000'\n"
      "  leaseduration: \"45\"\n"
      "  EnableIPv6: TRUE\n"
      "  blockedIps: \"10.0.0.1, 10.0.0.2 ,fd00::1 \"\n"
      "  unknownKey: {deep: [1, 2]}\n"
      "Logging:\n"
      "  LOGLEVEL: 3\n"
      "  Console: {Enabled: 0, noColor: 'false'}\n"
      "  file:\n"
      "    MaxBackups: 3\n"
      "    directory: ~\n"
      "logging.file.maxSize: 7\n"
      "Auth:\n"
      "  APIKEY: 12345\n"
      "  Admins:\n"
      "    - USERNAME: ann\n"
      "      PasswordHash: ABC\n"
      "    - username: bob\n"
      "      PASSWORD: 1234\n"
      "      role: ignored\n"
      "proxy:\n"
      "  trustedProxies: ''\n"
      "unknown: 1\n");
  ASSERT_EQ(outcome.code, 0) << outcome.lines[0];
  // Starts from the defaults, so every field not set below must have kept its own. That includes
  // Logging.File.Directory: the text gives it as ~, and a null value counts as not given.
  Configuration want;
  want.Server.Port = 9000;
  want.Server.LeaseDuration = 45;
  want.Server.EnableIpv6 = true;
  want.Server.BlockedIps = {"10.0.0.1", "10.0.0.2", "fd00::1"};
  want.Logging.LogLevel = 3;
  want.Logging.Console.Enabled = false;
  want.Logging.Console.NoColor = false;
  want.Logging.File.MaxBackups = 3;
  want.Logging.File.MaxSize = 7;
  want.Auth.ApiKey = "12345";
  // The members stand in the order user name, password, password hash. The number 1234 arrives as
  // text, an absent member stays empty and the unknown role is dropped.
  want.Auth.Admins = {{"ann", "", "ABC"}, {"bob", "1234", ""}};
  EXPECT_EQ(Dump(Config()), Dump(want));
}

TEST_F(ConfigTest, ListsTakeSequencesSingleMapsAndCommaTexts) {
  // A lone map where a list of maps is expected counts as a list of one, so a single admin needs
  // no dash.
  Outcome outcome = ReadText(
      "proxy:\n  trustedProxies: ['127.0.0.1', '::1']\n"
      "auth:\n  admins: {username: solo, password: x}\n");
  ASSERT_EQ(outcome.code, 0);
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces, though not at those inside parentheses.
  EXPECT_EQ(Config().Proxy.TrustedProxies,
            (std::vector<std::string>{"127.0.0.1", "::1"}));
  ASSERT_EQ(Config().Auth.Admins.size(), 1u);
  EXPECT_EQ(Config().Auth.Admins[0].Username, "solo");

  // A second read replaces the earlier result: the list must hold just these two addresses, not
  // the previous two followed by them.
  outcome = ReadText("proxy:\n  trustedProxies: 192.168.0.1,::1\n");
  ASSERT_EQ(outcome.code, 0);
  EXPECT_EQ(Config().Proxy.TrustedProxies,
            (std::vector<std::string>{"192.168.0.1", "::1"}));
}

// Pools decode loosely like the admins; each fault names the entry and the
// member, never the text of a name.
TEST_F(ConfigTest, SeatPoolsDecodeOrNameTheirFault) {
  // Ends in the key itself, so a row only adds the rest: k202 + "[1].name: ..." names the second
  // pool, as entries count from 0.
  const std::string k202 = "ERR Invalid config file! seats.pools";
  // `fault` is used only when the code is not 0, `pools` and `pool_key` only when it is. Their
  // defaults match an untouched record, so rows that expect no pools can leave them out.
  struct Case {
    std::string text;
    int code;
    std::string fault;  // the one line, when the file is refused
    std::vector<SeatPool> pools = {};
    std::string pool_key = "product";
  };
  // Pool names are compared exactly, although keys ignore case: CAD and cad are two pools, while a
  // repeated "a" is refused. An empty text counts as an empty list, but any other plain text in
  // its place is a fault. In the row with seats given twice, the second one starts at column 37,
  // and the parser refuses it before any pool is decoded.
  const Case cases[] = {
      {"", 0, ""},
      {"seats:\n  poolKey: product\n  pools:\n    - name: cad-pro\n"
       "      seats: 25\n    - name: default\n      seats: 10\n",
       0,
       "",
       {{"cad-pro", 25}, {"default", 10}}},
      // One map is a one-entry list; a quoted number counts; members and
      // keys ignore case, unknown members are skipped.
      {"SEATS:\n  POOLKEY: Edition\n  Pools: {NAME: solo, Seats: '25', "
       "note: x}\n",
       0,
       "",
       {{"solo", 25}},
       "Edition"},
      {"seats: {poolKey: '', pools: [{name: off, seats: 0}]}\n",
       0,
       "",
       {{"off", 0}},
       ""},
      {"seats: {pools: ''}\n", 0, ""},
      {"seats: {pools: [{name: CAD, seats: 1}, {name: cad, seats: 2}]}\n",
       0,
       "",
       {{"CAD", 1}, {"cad", 2}}},
      {"seats: {pools: [{name: a, seats: 1}, {seats: 2}]}\n", 202,
       k202 + "[1].name: expected a non-empty text"},
      {"seats: {pools: [{name: '', seats: 2}]}\n", 202,
       k202 + "[0].name: expected a non-empty text"},
      {"seats: {pools: [{name: [x], seats: 2}]}\n", 202,
       k202 + "[0].name: expected a non-empty text"},
      {"seats: {pools: [{name: a, seats: 1}, {name: b, seats: 1}, "
       "{name: a, seats: 2}]}\n",
       202, k202 + "[2].name: the name is listed twice"},
      {"seats: {pools: [{name: a, seats: -1}]}\n", 202,
       k202 + "[0].seats: expected a whole number 0 or more"},
      {"seats: {pools: [{name: a, seats: 2.5}]}\n", 202,
       k202 + "[0].seats: expected a whole number 0 or more"},
      {"seats: {pools: [{name: a, seats: [1]}]}\n", 202,
       k202 + "[0].seats: expected a whole number 0 or more"},
      {"seats: {pools: [{name: a}]}\n", 202, k202 + "[0].seats: missing"},
      {"seats: {pools: [{name: a, seats: ~}]}\n", 202,
       k202 + "[0].seats: missing"},
      {"seats: {pools: [{name: a, NAME: b, seats: 1}]}\n", 202,
       k202 + "[0].name: given more than once (keys ignore case)"},
      {"seats: {pools: [{name: a, seats: 1, seats: 2}]}\n", 201,
       "ERR Unable to open config file! While parsing config: line 1, column "
       "37: key \"seats\" is given twice"},
      {"seats: {pools: [x]}\n", 202, k202 + "[0]: expected a map"},
      {"seats: {pools: cad-pro}\n", 202, k202 + ": expected a list of maps"},
      {"seats: {poolKey: [a]}\n", 202,
       "ERR Invalid config file! seats.poolKey: expected a text, got a list"},
  };
  for (const Case& c : cases) {
    Outcome outcome = ReadText(c.text);
    EXPECT_EQ(outcome.code, c.code) << c.text;
    if (c.code == 0) {
      EXPECT_TRUE(outcome.lines.empty()) << c.text << outcome.lines[0];
      Configuration want;
      want.Seats = {c.pool_key, c.pools};
      // Compares the whole record, so a pool text that disturbs some other field that Dump writes
      // is noticed too.
      EXPECT_EQ(Dump(Config()), Dump(want)) << c.text;
    } else {
      EXPECT_EQ(outcome.lines, std::vector<std::string>{c.fault}) << c.text;
    }
  }
}

// The policy and the pool rules: a good file decodes into the record; each
// fault is one 202 line that names the entry and member, never a text.
TEST_F(ConfigTest, PolicyAndPoolRulesDecodeOrNameTheirFault) {
  // The good text mixes full and short forms: contractors has one address without a list, exclude
  // is a bare text and max a single map, and each must decode as a list of one. The quoted '2'
  // must count as a number, and METADATA must match without regard to case.
  Outcome good = ReadText(R"(
policy:
  groups:
    - name: design
      hosts: ["ws-design-*", "cad??"]
      addresses: ["10.1.0.0/16", "2001:db8:1::/48", "10.9.9.9"]
      users: [5E88]
      METADATA: [{key: department, value: design}]
    - {name: contractors, addresses: 10.50.0.0/16}
seats:
  pools:
    - name: cad-pro
      seats: 25
      include: [design]
      exclude: contractors
      reserve: [{group: design, seats: 5}]
      max: {group: contractors, seats: '2'}
      maxPerUser: 1
      offline: {seats: 5, maxLeaseDuration: 604800}
      validFrom: 2026-01-01
      validUntil: 2026-12-31T23:59:59Z
    - {name: plain, seats: 3}
)");
  ASSERT_EQ(good.code, 0) << (good.lines.empty() ? "" : good.lines[0]);
  // The members of each entry are name, hosts, addresses, users and metadata. 5E88 is written
  // without quotes and would pass for a floating-point number in YAML; it must come through as the
  // text it was written as.
  const std::vector<PolicyGroup> groups = {
      {"design",
       {"ws-design-*", "cad??"},
       {"10.1.0.0/16", "2001:db8:1::/48", "10.9.9.9"},
       {"5E88"},
       {{"department", "design"}}},
      {"contractors", {}, {"10.50.0.0/16"}, {}, {}}};
  EXPECT_EQ(Config().Policy.Groups, groups);
  SeatPool cad{"cad-pro", 25};
  cad.Include = {"design"};
  cad.Exclude = {"contractors"};
  cad.Reserve = {{"design", 5}};
  cad.Max = {{"contractors", 2}};
  cad.MaxPerUser = 1;
  cad.OfflineSeats = 5;
  cad.OfflineMaxLeaseDuration = 604800;
  // Times are kept as seconds since 1970 in UTC. A bare date means the start of that day, so
  // 2026-01-01 is 1767225600. The end is 365 days of 86400 seconds later, less one second:
  // 1767225600 + 31536000 - 1 = 1798761599.
  cad.ValidFrom = 1767225600;
  cad.ValidUntil = 1798761599;
  // The second pool is built from name and seats alone, so this also checks that rule members left
  // out of the file keep their defaults.
  EXPECT_EQ(Config().Seats.Pools, (std::vector<SeatPool>{cad, {"plain", 3}}));
  EXPECT_FALSE(Config().Seats.Pools[1].HasRules());

  const std::string k202 = "ERR Invalid config file! ";
  // Declares the groups g and h that the rules below refer to. It has to stay valid, or its own
  // fault would be reported in place of the one under test.
  const std::string groups_ok =
      "policy: {groups: [{name: g, hosts: [a*]}, {name: h}]}\n";
  // Puts the given rules into a pool p with 4 seats. The number matters to the reservation row: 3
  // for g and 2 for h make 5, one more than the pool has.
  auto pool = [&](const std::string& rules) {
    return groups_ok + "seats: {pools: [{name: p, seats: 4, " + rules + "}]}\n";
  };
  // The path in each message leads to the exact entry: include: [g, x] fails at include[1] because
  // g is declared and x is not. 2026-02-30 has the right form but is no calendar day. Host globs
  // take * and ? as in the good text, but no bracket sets. In these rows a bad number is quoted
  // back, whereas a bad name, glob or date is not.
  const std::pair<std::string, std::string> faults[] = {
      {"policy: {groups: [{hosts: [a]}]}\n",
       "policy.groups[0].name: expected a non-empty text"},
      {"policy: {groups: [{name: g}, {name: g}]}\n",
       "policy.groups[1].name: the name is listed twice"},
      {"policy: {groups: [{name: g, hosts: ['a b']}]}\n",
       "policy.groups[0].hosts[0]: expected a host name glob"},
      {"policy: {groups: [{name: g, hosts: ['[ab]']}]}\n",
       "policy.groups[0].hosts[0]: expected a host name glob"},
      {"policy: {groups: [{name: g, addresses: [10.0.0.0/8, 10.0.0/8]}]}\n",
       "policy.groups[0].addresses[1]: expected an IP address or CIDR prefix"},
      {"policy: {groups: [{name: g, metadata: [{key: k}]}]}\n",
       "policy.groups[0].metadata[0].value: missing"},
      {pool("include: [g, x]"),
       "seats.pools[0].include[1]: names no group of policy.groups"},
      {pool("exclude: ['']"),
       "seats.pools[0].exclude[0]: expected a group name"},
      {pool("max: [{group: x, seats: 1}]"),
       "seats.pools[0].max[0]: names no group of policy.groups"},
      {pool("reserve: [{group: g, seats: 3}, {group: h, seats: 2}]"),
       "seats.pools[0].reserve: the reservations add up to 5, more than the "
       "pool's 4 seats"},
      {pool("reserve: [{group: g, seats: -1}]"),
       "seats.pools[0].reserve[0].seats: expected a whole number 0 or more, "
       "got \"-1\""},
      {pool("reserve: [{seats: 1}]"),
       "seats.pools[0].reserve[0].group: missing"},
      {pool("maxPerUser: 1.5"),
       "seats.pools[0].maxPerUser: expected a whole number 0 or more, got "
       "\"1.5\""},
      {pool("offline: {seats: x}"),
       "seats.pools[0].offline.seats: expected a whole number 0 or more, got "
       "\"x\""},
      {pool("validFrom: 2026-02-30"),
       "seats.pools[0].validFrom: expected an RFC 3339 date or date-time"},
      {pool("validFrom: 2026-02-02, validUntil: 2026-02-01"),
       "seats.pools[0].validFrom: expected a time before validUntil"},
  };
  for (const auto& [text, fault] : faults) {
    Outcome outcome = ReadText(text);
    EXPECT_EQ(outcome.code, 202) << text;
    EXPECT_EQ(outcome.lines, std::vector<std::string>{k202 + fault}) << text;
  }
}

// A file in every search directory under every candidate name: the first
// directory wins, and within it the extensions in their fixed order.
TEST_F(ConfigTest, SearchOrderOfDirectoriesAndExtensions) {
  // This order is the expectation itself: the position in the list becomes part of the port
  // written to each file. A candidate added to the reader has to be added here at the same place.
  const std::vector<std::string> names = {
      "config.json",       "config.toml",  "config.yaml", "config.yml",
      "config.properties", "config.props", "config.prop", "config.hcl",
      "config.dotenv",     "config.env",   "config.ini",  "config"};
  for (const fs::path& dir : {exe_, work_}) {
    for (size_t i = 0; i < names.size(); ++i) {
      // The port tells which file was read: 1000 plus the index in exe_, 2000 plus the index in
      // work_. Port 2003, for example, means config.yml in work_. All files hold the same JSON
      // form, so the extension selects a file but not a format.
      int port = (dir == exe_ ? 1000 : 2000) + static_cast<int>(i);
      // JSON is YAML too.
      Write(dir / names[i],
            "{\"server\": {\"port\": " + std::to_string(port) + "}}");
    }
  }
  for (const fs::path& dir : {exe_, work_}) {
    for (size_t i = 0; i < names.size(); ++i) {
      // Each round reads the file that should win and then deletes it, which uncovers the next
      // candidate. Every file in exe_ must be used up before the first one in work_ is read.
      ASSERT_EQ(Read().code, 0);
      EXPECT_EQ(static_cast<size_t>(Config().Server.Port),
                (dir == exe_ ? 1000u : 2000u) + i)
          << dir << " " << names[i];
      fs::remove(dir / names[i]);
    }
  }
  EXPECT_EQ(Read().lines,
            (std::vector<std::string>{NotFound("config", {exe_, work_})}));
}

TEST_F(ConfigTest, GivenPathIsSearchedAfterTheDefaultDirectories) {
  // Only the last extension is cut off, so the name searched for is site.settings. The given
  // directory joins the search list behind exe_ and work_, and the file is found there only
  // because those two hold no candidate of that name.
  ASSERT_TRUE(SetConfigFilePath((other_ / "site.settings.yml").string()));
  EXPECT_EQ(ConfigFilePath(), (other_ / "site.settings.yml").string());
  EXPECT_EQ(GetConfigFileDirectory(), other_.string());

  Write(other_ / "site.settings.yml", "server: {port: 3000}\n");
  ASSERT_EQ(Read().code, 0);
  EXPECT_EQ(Config().Server.Port, 3000);

  // The same base name beside the executable is read instead, while
  // ConfigFilePath still names the given file.
  Write(exe_ / "site.settings.yaml", "server: {port: 1000}\n");
  ASSERT_EQ(Read().code, 0);
  EXPECT_EQ(Config().Server.Port, 1000);
  EXPECT_EQ(ConfigFilePath(), (other_ / "site.settings.yml").string());
}

TEST_F(ConfigTest, GivenPathNameRules) {
  // Only the last extension goes; an extension outside the list is never
  // found under the full name; a bare extension keeps the name "config";
  // a known directory is not added twice.
  Write(other_ / "site.conf", "server: {port: 1}\n");
  ASSERT_TRUE(SetConfigFilePath((other_ / "site.conf").string()));
  EXPECT_EQ(
      Read().lines,
      (std::vector<std::string>{NotFound("site", {exe_, work_, other_})}));

  // Drops the name "site" and the directory other_ from the first half; the list expected below
  // holds only exe_ and work_.
  setConfigFileDefaults();
  // A relative path is taken from the working directory. No directory named sub exists, so
  // "sub/.." has to be removed from the text alone, without asking the file system.
  ASSERT_TRUE(SetConfigFilePath("sub/../.yml"));
  EXPECT_EQ(ConfigFilePath(), (work_ / ".yml").string());
  EXPECT_EQ(Read().lines,
            (std::vector<std::string>{NotFound("config", {exe_, work_})}));

  EXPECT_FALSE(SetConfigFilePath(""));
  // The length is given because a string_view made from the bare literal would end at the NUL and
  // be the acceptable path "a".
  EXPECT_FALSE(SetConfigFilePath(std::string_view("a\0b", 3)));
}

TEST_F(ConfigTest, DirectoriesAndSpecialFilesAreNotReadAsTheFile) {
  // A directory that bears a candidate name is passed over and the search goes on, first to a
  // not-found error and then, once work_ has a file, to that file.
  fs::create_directory(exe_ / "config.yml");
  EXPECT_EQ(Read().lines,
            (std::vector<std::string>{NotFound("config", {exe_, work_})}));
  Write(work_ / "config.yml", "server: {port: 2000}\n");
  ASSERT_EQ(Read().code, 0);
  EXPECT_EQ(Config().Server.Port, 2000);
  // A named pipe would block the start-up if it were opened.
  if (!platform::testing::MakeNamedPipe(exe_ / "config.json")) {
    GTEST_SKIP() << "no named pipes here";
  }
  // Unlike the directory, the pipe counts as found and ends the search: the read fails even though
  // work_ still holds a good config.yml. config.json comes first among the candidates, so the pipe
  // is met before anything else.
  Outcome outcome = Read();
  EXPECT_EQ(outcome.code, 201);
  EXPECT_EQ(outcome.lines,
            (std::vector<std::string>{"ERR Unable to open config file! " +
                                      (exe_ / "config.json").string() +
                                      " is not a regular file"}));
}

TEST_F(ConfigTest, UnreadableFileIsReportedWithTheSystemReason) {
  Write(exe_ / "config.yml", "server: {port: 1}\n");
  // The file still exists and is still found by the search; only opening it fails, so the message
  // carries the system's reason and not a not-found text.
  fs::permissions(exe_ / "config.yml", fs::perms::none);
  // The callback packs the code and the log lines into one text, which is all that is compared
  // afterwards. An empty result means that no such conditions could be set up, and the test is
  // skipped. Read is static, so the lambda captures nothing.
  auto text = platform::testing::RunWhereFilesCanBeUnreadable([] {
    Outcome outcome = Read();
    std::string text = std::to_string(outcome.code);
    for (const std::string& line : outcome.lines) text += "\n" + line;
    return text;
  });
  if (!text) GTEST_SKIP() << "permissions do not keep files from being read";
  EXPECT_EQ(*text, "201\nERR Unable to open config file! open " +
                       (exe_ / "config.yml").string() + ": Permission denied");
}

TEST_F(ConfigTest, PathOperations) {
  // The directory is still empty here: these calls report the default path without needing a file
  // at that place.
  EXPECT_EQ(GetExecutableDirectory(), exe_.string());
  EXPECT_EQ(ConfigFilePath(), (exe_ / "config.yml").string());
  EXPECT_EQ(GetConfigFileDirectory(), exe_.string());
  // Neither certificate is created, so paths are resolved without a look at the disk. An absolute
  // path comes back unchanged, while a relative one is joined to the executable directory, not to
  // the working directory, and loses its "." step.
  const std::string absolute = (root_ / "cert.pem").string();
  EXPECT_EQ(ResolveSslCertificatePath(absolute), absolute);
  EXPECT_EQ(ResolveSslCertificatePath("certs/./cert.pem"),
            (exe_ / "certs" / "cert.pem").string());
  EXPECT_EQ(ResolveSslCertificatePath(""), "");
  // Bytes that are not UTF-8 (a wide path cannot hold them) never throw.
  std::string odd;
  EXPECT_NO_THROW(odd = ResolveSslCertificatePath("cert\xff.pem"));
  // Only the directory is checked; how the odd byte appears in the file name is left open.
  EXPECT_EQ(fs::path(odd).parent_path(), exe_);
}

TEST(ValidateTrustedProxies, AcceptsOnlyPlainAddresses) {
  const std::vector<std::string> good = {"127.0.0.1",
                                         "0.0.0.0",
                                         "255.255.255.255",
                                         "::",
                                         "::1",
                                         "fe80::1",
                                         "2001:db8:0:0:0:0:2:1",
                                         "2001:DB8::8:800:200C:417A",
                                         "::ffff:192.168.0.1",
                                         "1:2:3:4:5:6:7::",
                                         "1:2:3:4:5:6:1.2.3.4"};
  // Besides plain nonsense, the list has forms that other address parsers may take: surrounding
  // blanks, prefixes, zone names, brackets and a leading zero as in 01.2.3.4.
  const std::vector<std::string> bad = {"",           " 127.0.0.1",
                                        "10.0.0.0/8", "fe80::1%eth0",
                                        "localhost",  "proxy.example",
                                        "256.0.0.1",  "1.2.3",
                                        "1.2.3.4.5",  "01.2.3.4",
                                        "1..2.3",     "1:2:3:4:5:6:7:8:9",
                                        "1::2::3",    ":1",
                                        "1:",         ":::",
                                        "12345::",    "[::1]",
                                        "::1/128",    "1:2:3:4:5:6:7:1.2.3.4",
                                        "::g"};
  EXPECT_TRUE(ValidateTrustedProxies({}));
  EXPECT_TRUE(ValidateTrustedProxies(good));
  for (const std::string& entry : bad) {
    // The bad entry comes second, so a check that stopped after the first, good address would be
    // caught.
    EXPECT_FALSE(ValidateTrustedProxies({"127.0.0.1", entry})) << entry;
  }
}

TEST(TrustedProxyWarnings, NameTheCanonicalForm) {
  const std::string kNoMatch =
      "' of 'proxy.trustedProxies' does not match the proxy address '";
  const std::string kExact = "': entries are compared exactly as written.";
  struct {
    const char* proxy;
    std::string line;  // empty: no warning
  } cases[] = {
      {"127.0.0.1", ""},
      {"::1", ""},
      {"2001:db8::8:800:200c:417a", ""},
      {"::FFFF:127.0.0.2",
       "WRN Entry '::FFFF:127.0.0.2" + kNoMatch + "127.0.0.2" + kExact},
      {"::ffff:7f00:2",
       "WRN Entry '::ffff:7f00:2" + kNoMatch + "127.0.0.2" + kExact},
      {"FE80::1", "WRN Entry 'FE80::1" + kNoMatch + "fe80::1" + kExact},
      {"2001:db8:0:0:0:0:2:1",
       "WRN Entry '2001:db8:0:0:0:0:2:1" + kNoMatch + "2001:db8::2:1" + kExact},
      {"1:2:3:4:5:6:1.2.3.4", "WRN Entry '1:2:3:4:5:6:1.2.3.4" + kNoMatch +
                                  "1:2:3:4:5:6:102:304" + kExact},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    if (!c.line.empty()) want.push_back(c.line);
    EXPECT_EQ(TrustedProxyWarnings({c.proxy}), want) << c.proxy;
  }
  // One line per entry, in list order.
  EXPECT_EQ(TrustedProxyWarnings({"FE80::1", "10.0.0.1", "::0:1"}),
            (std::vector<std::string>{
                "WRN Entry 'FE80::1" + kNoMatch + "fe80::1" + kExact,
                "WRN Entry '::0:1" + kNoMatch + "::1" + kExact}));
}

}  // namespace
}  // namespace corvane::config
