// The service operations over a scripted service manager: which calls they
// make and which code each outcome gives.
#include "services/system/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/system/service_manager.h"

namespace corvane::system {
namespace {

// An empty member lets that call succeed. The default initialisers allow a case to name just the
// step that fails, as in {.stop = ...}.
struct Script {
  std::optional<ManagerError> install = {}, start = {}, stop = {},
                              uninstall = {}, run = {};
};

// The manager is handed over as a unique_ptr, so the test keeps no access to it. The record of
// calls therefore lives in a vector outside, which every override fills through Call.
class ScriptedManager : public ServiceManager {
 public:
  ScriptedManager(Script script, std::vector<std::string>* calls)
      : script_(std::move(script)), calls_(calls) {}
  Status<ManagerError> Install() override {
    return Call("install", script_.install);
  }
  Status<ManagerError> Start() override { return Call("start", script_.start); }
  Status<ManagerError> Stop() override { return Call("stop", script_.stop); }
  Status<ManagerError> Uninstall() override {
    return Call("uninstall", script_.uninstall);
  }
  Status<ManagerError> Run() override { return Call("run", script_.run); }

 private:
  Status<ManagerError> Call(const char* name,
                            const std::optional<ManagerError>& e) {
    // Recorded before the outcome is decided, so a failing step shows up in the list too:
    // InstallFails expects {"install"}, not an empty list.
    calls_->push_back(name);
    if (e) return *e;
    return {};
  }
  Script script_;
  // Not owned. It points to a local of the test body that is gone when TearDown runs, so no
  // operation may use this manager after the body ends.
  std::vector<std::string>* calls_;
};

// Number and text are the same for every kind. The uninstall cases can therefore differ only
// through `stop_failure`, which proves that the decision rests on it and not on the other two.
ManagerError StopError(StopFailure kind) {
  ManagerError e{1, "system text"};
  e.stop_failure = kind;
  return e;
}

struct Case {
  const char* name;
  Script script;
  // A plain function without parameters, so the scripted manager can reach it only through
  // SetServiceManagerForTesting.
  Status<models::CorvaneError> (*operation)();
  int code;  // 0: success
  const char* message;
  std::vector<std::string> calls;
};

// Test names show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ServiceOperationTest : public ::testing::TestWithParam<Case> {
 protected:
  // The manager is shared state outside the fixture; without the reset, the next test would start
  // with this case's script.
  void TearDown() override { SetServiceManagerForTesting(nullptr); }
};

TEST_P(ServiceOperationTest, CallsAndCode) {
  const Case& c = GetParam();
  std::vector<std::string> calls;
  SetServiceManagerForTesting(
      std::make_unique<ScriptedManager>(c.script, &calls));
  auto result = c.operation();
  // Compared before the outcome and with EXPECT, so a wrong order of calls is reported even when
  // the code is wrong as well.
  EXPECT_EQ(calls, c.calls);
  if (c.code == 0) {
    EXPECT_TRUE(result.ok()) << result.error().Error();
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Code, c.code);
    EXPECT_EQ(result.error().Message, c.message);
  }
}

// The expected messages hold none of this text: a failed install must give just "Unable to install
// service" as its Message.
const ManagerError kFailed{5, "Access is denied."};

// A failed start leaves the installation in place, since no "uninstall" follows. On removal, a
// stop that fails with kNotRunning goes on to "uninstall" as if it had succeeded, while the other
// two kinds end there. Code 207 covers both a missing service and a failed removal, so only the
// message tells them apart. The final function names the tests, so case names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    All, ServiceOperationTest,
    ::testing::Values(Case{"InstallAndStart",
                           {},
                           &InstallService,
                           0,
                           "",
                           {"install", "start"}},
                      Case{"InstallFails",
                           {.install = kFailed},
                           &InstallService,
                           206,
                           "Unable to install service",
                           {"install"}},
                      Case{"StartFailsAfterInstall",
                           {.start = kFailed},
                           &InstallService,
                           208,
                           "Unable to start service",
                           {"install", "start"}},
                      Case{"UninstallRunning",
                           {},
                           &UninstallService,
                           0,
                           "",
                           {"stop", "uninstall"}},
                      Case{"UninstallStopped",
                           {.stop = StopError(StopFailure::kNotRunning)},
                           &UninstallService,
                           0,
                           "",
                           {"stop", "uninstall"}},
                      Case{"UninstallMissing",
                           {.stop = StopError(StopFailure::kNotInstalled)},
                           &UninstallService,
                           207,
                           "The service does not exist",
                           {"stop"}},
                      Case{"StopFailsOtherwise",
                           {.stop = StopError(StopFailure::kOther)},
                           &UninstallService,
                           209,
                           "Unable to stop service",
                           {"stop"}},
                      Case{"RemovalFails",
                           {.uninstall = kFailed},
                           &UninstallService,
                           207,
                           "Unable to uninstall service",
                           {"stop", "uninstall"}},
                      Case{"RunEnds", {}, &RunService, 0, "", {"run"}},
                      Case{"RunFails",
                           {.run = kFailed},
                           &RunService,
                           205,
                           "Unable to run service",
                           {"run"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no manager set, each operation reports the code of its own kind. Uninstalling gives 207,
// not the 209 of a failed stop, although stopping is its first step.
TEST(ServiceOperationWithoutHandle, EachOperationFailsWithItsCode) {
  SetServiceManagerForTesting(nullptr);
  EXPECT_EQ(InstallService().error().Code, 206);
  EXPECT_EQ(UninstallService().error().Code, 207);
  EXPECT_EQ(RunService().error().Code, 205);
}

TEST(MakeServiceSettings, DefaultsAndOptions) {
  config::CommandFlags flags;
  ServiceSettings s = MakeServiceSettings(flags, "/srv/corvane/config.yml");
  EXPECT_EQ(s.Name, "corvane");
  EXPECT_EQ(s.DisplayName, "Corvane");
  EXPECT_EQ(s.Description, "Floating License Server");
  // Only the form is checked, because the path depends on where the test binary lies.
  EXPECT_TRUE(std::filesystem::path(s.Executable).is_absolute())
      << s.Executable;
  // The order matters: the path must directly follow "-c" to be read as its value.
  EXPECT_EQ(s.Arguments,
            (std::vector<std::string>{"-c", "/srv/corvane/config.yml",
                                      "--run-as-service"}));
  EXPECT_TRUE(s.DelayedAutoStart);

  // The same flags object is reused, so the second call shows both names replacing the defaults.
  flags.ServiceName = "lic2";
  flags.ServiceDisplayName = "Licences, second site";
  s = MakeServiceSettings(flags, "c");
  EXPECT_EQ(s.Name, "lic2");
  EXPECT_EQ(s.DisplayName, "Licences, second site");
}

}  // namespace
}  // namespace corvane::system
