// Quoting for both service managers, the unit file and its sandbox, the
// account a unit runs as, the unit-name rule and the stop-failure
// classification.
#include "services/system/service_registration.h"

#include <gtest/gtest.h>

namespace corvane::system {
namespace {

// Backslashes stay single unless a quote follows. In the backslash-and-quote case the one before
// the quote is doubled and the quote gets its own, so three stand before it; a trailing one is
// doubled because the closing quote comes next. Quotes are added only for a blank, a tab, a quote
// or an empty argument, which would otherwise vanish from the command line.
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
  // No arguments must leave no trailing blank, and this path is quoted although it has none, where
  // QuoteWindowsArgument would leave it bare.
  EXPECT_EQ(WindowsCommandLine("C:\\c.exe", {}), "\"C:\\c.exe\"");
}

// Unlike the Windows rule, plain words are quoted too. The line break must become \x0a because a
// raw one would end the directive in the middle of the word.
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

// The blank in the configuration path makes each command line built from these settings depend on
// the quoting. The last argument is the one the unit's check commands are expected to replace.
ServiceSettings UnitSettings() {
  ServiceSettings s;
  s.Name = "corvane";
  s.Description = "Floating License Server";
  s.Executable = "/opt/corvane/corvane";
  s.Arguments = {"-c", "/etc/corvane/config 1.yml", "--run-as-service"};
  s.WritableDirectories = {"/var/lib/corvane", "/var/log/corvane"};
  s.ReadFiles = {"/etc/corvane/config 1.yml"};
  return s;
}

// Matches whole lines only, so "CapabilityBoundingSet=" is found only with an empty value. The
// very first line has no line break before it and can't be found this way.
bool HasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(SystemdUnitText, HoldsTheRegistrationAndTheHardening) {
  const ServiceSettings s = UnitSettings();
  const std::string text =
      SystemdUnitText(s, MakeUnitSandbox(s, "corvane", "corvane"));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("# Written by --install", 0), 0u) << text;
  // ExecStartPre and the first ExecReload carry the service's own arguments with --run-as-service
  // swapped for --check-config, so the check reads the same configuration. $MAINPID keeps its
  // single dollar sign because systemd has to expand it, while a dollar sign in a quoted argument
  // is doubled. Each line is looked up on its own, so their order is not checked.
  for (const char* line :
       {"[Unit]",
        "Description=Floating License Server",
        "After=network-online.target",
        "Wants=network-online.target",
        "[Service]",
        "User=corvane",
        "Group=corvane",
        "ExecStart=\"/opt/corvane/corvane\" \"-c\" \"/etc/corvane/config "
        "1.yml\" \"--run-as-service\"",
        "ExecStartPre=\"/opt/corvane/corvane\" \"-c\" \"/etc/corvane/config "
        "1.yml\" \"--check-config\"",
        "ExecReload=\"/opt/corvane/corvane\" \"-c\" \"/etc/corvane/config "
        "1.yml\" \"--check-config\"",
        "ExecReload=/bin/kill -HUP $MAINPID",
        "Restart=on-failure",
        "LimitNOFILE=300000",
        "Environment=GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.top_"
        "pad=67108864",
        "NoNewPrivileges=yes",
        "CapabilityBoundingSet=",
        "ProtectSystem=strict",
        "ReadWritePaths=\"/var/lib/corvane\" \"/var/log/corvane\"",
        "ProtectHome=yes",
        "PrivateTmp=yes",
        "PrivateDevices=yes",
        "ProtectKernelTunables=yes",
        "ProtectKernelModules=yes",
        "ProtectControlGroups=yes",
        "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
        "RestrictNamespaces=yes",
        "LockPersonality=yes",
        "MemoryDenyWriteExecute=yes",
        "SystemCallFilter=@system-service",
        "[Install]",
        "WantedBy=multi-user.target"}) {
    EXPECT_TRUE(HasLine(text, line)) << line << "\nin:\n" << text;
  }
}

// ProtectHome=yes would hide a state or configuration file under /home or /root, and
// PrivateTmp=yes would put an empty directory in place of the system's /tmp, so each is relaxed
// only when a path needs it. Read paths count as well as writable ones: /root/c.yml alone turns
// ProtectHome to read-only.
TEST(SystemdUnitText, SandboxFollowsThePaths) {
  struct {
    const char* name;
    std::vector<std::string> writable;
    std::vector<std::string> reads;
    std::string user;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"root owns the directories",
       {"/srv/lic"},
       {"/srv/lic/config.yml"},
       "",
       {"ReadWritePaths=\"/srv/lic\"", "ProtectHome=yes", "PrivateTmp=yes"},
       {"User=", "Group="}},
      {"state in a home directory",
       {"/home/lic/state", "/home/lic/logs"},
       {"/home/lic/config.yml"},
       "lic",
       {"User=lic", "ProtectHome=read-only",
        "ReadWritePaths=\"/home/lic/state\" \"/home/lic/logs\""},
       {"ProtectHome=yes"}},
      {"configuration in root's home",
       {"/var/lib/x"},
       {"/root/c.yml"},
       "",
       {"ProtectHome=read-only"},
       {}},
      {"state under /tmp",
       {"/tmp/lic"},
       {"/tmp/lic/c.yml"},
       "",
       {"ProtectHome=yes"},
       {"PrivateTmp=yes"}},
      {"a name like /tmpfoo is not /tmp",
       {"/tmpfoo"},
       {"/homes/c.yml"},
       "",
       {"PrivateTmp=yes", "ProtectHome=yes"},
       {}},
      {"quoted and escaped paths",
       {"/srv/100% $x"},
       {"/srv/c.yml"},
       "",
       {"ReadWritePaths=\"/srv/100%% $$x\""},
       {}},
  };
  for (const auto& c : cases) {
    ServiceSettings s = UnitSettings();
    s.WritableDirectories = c.writable;
    s.ReadFiles = c.reads;
    // The user doubles as the group, so an empty one must drop both the User and the Group line.
    const std::string text =
        SystemdUnitText(s, MakeUnitSandbox(s, c.user, c.user));
    for (const std::string& line : c.present)
      EXPECT_TRUE(HasLine(text, line)) << c.name << ": " << line << "\n"
                                       << text;
    // No line break is appended here, so each entry is a line start: "User=" rules out a User line
    // with any value.
    for (const std::string& start : c.absent)
      EXPECT_EQ(text.find("\n" + start), std::string::npos)
          << c.name << ": " << start << "\n"
          << text;
  }
}

// A shared prefix is not enough: "/homes/a" begins with "/home", but the next character is not a
// slash. The directories "/home/" and "/" already end in one, so a test that always expects a
// further slash would fail on them.
TEST(PathIsUnder, WholeComponentsOnly) {
  EXPECT_TRUE(PathIsUnder("/home", "/home"));
  EXPECT_TRUE(PathIsUnder("/home/a/b", "/home"));
  EXPECT_TRUE(PathIsUnder("/home/a", "/home/"));
  EXPECT_TRUE(PathIsUnder("/anything", "/"));
  EXPECT_FALSE(PathIsUnder("/homes/a", "/home"));
  EXPECT_FALSE(PathIsUnder("/hom", "/home"));
  EXPECT_FALSE(PathIsUnder("/var/tmpx", "/var/tmp"));
}

// The parent's owner decides what root's ownership means: /srv/c/logs with owners 0 and 1001
// counts as 1001, while /var/log/c with 0 and 0 stays root's and clashes with 1001. The clash is
// tried in both orders, so the answer can't hang on which directory comes first.
TEST(ServiceAccountFor, TheOwnerOfTheDirectoriesRootOnlyWhenRootOwnsThem) {
  const uint32_t mixed = 0xffffffffu;  // refused
  struct Case {
    const char* name;
    std::vector<OwnedDirectory> dirs;
    uint32_t account;
  } cases[] = {
      {"root's directories", {{"/var/lib/c", 0, 0}, {"/var/log/c", 0, 0}}, 0},
      {"an account's",
       {{"/srv/c", 1001, 0}, {"/srv/c/logs", 1001, 1001}},
       1001},
      {"root's log directory inside the account's",
       {{"/srv/c", 1001, 0}, {"/srv/c/logs", 0, 1001}},
       1001},
      {"only root's log directory inside the account's",
       {{"/srv/c/logs", 0, 1001}},
       1001},
      {"two accounts", {{"/srv/a", 1001, 0}, {"/srv/b", 1002, 0}}, mixed},
      {"an account's and root's",
       {{"/srv/a", 1001, 0}, {"/var/log/c", 0, 0}},
       mixed},
      {"root's first, then an account's",
       {{"/var/log/c", 0, 0}, {"/srv/a", 1001, 0}},
       mixed},
  };
  for (const Case& c : cases) {
    auto got = ServiceAccountFor(c.dirs);
    if (c.account == mixed) {
      // The assertion comes first because the error may be read only from a result that holds one.
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().find("different accounts"), std::string::npos)
          << c.name << ": " << got.error();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.account) << c.name;
    }
  }
}

TEST(IsValidUnitName, LettersDigitsAndFewMarks) {
  for (const char* ok : {"corvane", "corvane-2", "lic_server.eu:1", "A"}) {
    EXPECT_TRUE(IsValidUnitName(ok)) << ok;
  }
  // Letters means ASCII letters: the two bytes of the accented one are refused. So is "@", which
  // in systemd marks an instance of a template unit.
  for (const char* bad : {"", "-now", ".hidden", "a/b", "../x", "a b", "x@y",
                          "a\\b", "caf\xc3\xa9"}) {
    EXPECT_FALSE(IsValidUnitName(bad)) << bad;
  }
  // Both sides of the length limit. With ".service" added, 200 characters make 208, within the 255
  // bytes common Linux file systems allow for a name.
  EXPECT_TRUE(IsValidUnitName(std::string(200, 'a')));
  EXPECT_FALSE(IsValidUnitName(std::string(201, 'a')));
}

TEST(StopFailureClassification, ByNumberNotByText) {
  EXPECT_EQ(ClassifyWindowsStopError(1060), StopFailure::kNotInstalled);
  EXPECT_EQ(ClassifyWindowsStopError(1062), StopFailure::kNotRunning);
  // Neighbours of the two known numbers, and 0, must fall through to kOther.
  for (uint32_t other : {0u, 5u, 1053u, 1061u, 1072u}) {
    EXPECT_EQ(ClassifyWindowsStopError(other), StopFailure::kOther) << other;
  }
  EXPECT_EQ(ClassifySystemctlStopStatus(5), StopFailure::kNotInstalled);
  // Status 3 is what "systemctl status" gives for an inactive unit, but after a failed stop it is
  // no sign of that and stays kOther.
  for (int other : {1, 3, 4, 6, 255}) {
    EXPECT_EQ(ClassifySystemctlStopStatus(other), StopFailure::kOther) << other;
  }
}

}  // namespace
}  // namespace corvane::system
