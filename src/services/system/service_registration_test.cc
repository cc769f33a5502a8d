// Quoting for both service managers, the unit file, the unit-name rule and
// the stop-failure classification.
#include "services/system/service_registration.h"

#include <gtest/gtest.h>

namespace corvane::system {
namespace {

TEST(QuoteWindowsArgument, ReadBackUnchangedByTheCRuntime) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"--run-as-service", "--run-as-service"},
      {"C:\\ProgramData\\corvane\\config.yml",
       "C:\\ProgramData\\corvane\\config.yml"},
      {"", "\"\""},
      {"C:\\Program Files\\Corvane\\config.yml",
       "\"C:\\Program Files\\Corvane\\config.yml\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},  // backslash before a quote is doubled
      {"C:\\dir with blank\\",
       "\"C:\\dir with blank\\\\\""},  // trailing backslash
      {"tab\there", "\"tab\there\""},
      {"Konfigurationsdatei \xc3\xa4.yml",
       "\"Konfigurationsdatei \xc3\xa4.yml\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QuoteWindowsArgument(c.in), c.out) << c.in;
}

TEST(WindowsCommandLine, ExecutableAlwaysQuoted) {
  EXPECT_EQ(WindowsCommandLine("C:\\Program Files\\Corvane\\corvane.exe",
                               {"-c", "C:\\Program Files\\Corvane\\config.yml",
                                "--run-as-service"}),
            "\"C:\\Program Files\\Corvane\\corvane.exe\" -c "
            "\"C:\\Program Files\\Corvane\\config.yml\" --run-as-service");
  EXPECT_EQ(WindowsCommandLine("C:\\c.exe", {}), "\"C:\\c.exe\"");
}

TEST(QuoteSystemdArgument, NoSplittingNoExpansion) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/opt/corvane/corvane", "\"/opt/corvane/corvane\""},
      {"/srv/my licences/config.yml", "\"/srv/my licences/config.yml\""},
      {"100%", "\"100%%\""},
      {"$HOME", "\"$$HOME\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak", "\"line\\x0abreak\""},
      {"", "\"\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QuoteSystemdArgument(c.in), c.out) << c.in;
}

TEST(SystemdUnitText, HoldsTheRegistration) {
  ServiceSettings s;
  s.Name = "corvane";
  s.Description = "Floating License Server";
  s.Executable = "/opt/corvane/corvane";
  s.Arguments = {"-c", "/etc/corvane/config 1.yml", "--run-as-service"};
  const std::string text = SystemdUnitText(s);
  for (const char* line :
       {"[Unit]\n", "\nDescription=Floating License Server\n",
        "\nAfter=network-online.target\n", "\nWants=network-online.target\n",
        "\n[Service]\n",
        "\nExecStart=\"/opt/corvane/corvane\" \"-c\" \"/etc/corvane/config "
        "1.yml\" "
        "\"--run-as-service\"\n",
        "\nRestart=on-failure\n", "\n[Install]\n",
        "\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

TEST(IsValidUnitName, LettersDigitsAndFewMarks) {
  for (const char* ok : {"corvane", "corvane-2", "lic_server.eu:1", "A"}) {
    EXPECT_TRUE(IsValidUnitName(ok)) << ok;
  }
  for (const char* bad : {"", "-now", ".hidden", "a/b", "../x", "a b", "x@y",
                          "a\\b", "caf\xc3\xa9"}) {
    EXPECT_FALSE(IsValidUnitName(bad)) << bad;
  }
  EXPECT_TRUE(IsValidUnitName(std::string(200, 'a')));
  EXPECT_FALSE(IsValidUnitName(std::string(201, 'a')));
}

TEST(StopFailureClassification, ByNumberNotByText) {
  EXPECT_EQ(ClassifyWindowsStopError(1060), StopFailure::kNotInstalled);
  EXPECT_EQ(ClassifyWindowsStopError(1062), StopFailure::kNotRunning);
  for (uint32_t other : {0u, 5u, 1053u, 1061u, 1072u}) {
    EXPECT_EQ(ClassifyWindowsStopError(other), StopFailure::kOther) << other;
  }
  EXPECT_EQ(ClassifySystemctlStopStatus(5), StopFailure::kNotInstalled);
  for (int other : {1, 3, 4, 6, 255}) {
    EXPECT_EQ(ClassifySystemctlStopStatus(other), StopFailure::kOther) << other;
  }
}

}  // namespace
}  // namespace corvane::system
