#include "main/reload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "models/exit_code.h"
#include "models/floating_license.h"
#include "models/seat_pool.h"
#include "services/config/config.h"
#include "services/config/configuration.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

constexpr char kGood[] =
    "server:\n  port: 8123\n  leaseDuration: 90\n"
    "  leaseDurationGracePeriod: 20\n"
    "  blockedIps: [\"10.0.0.1\"]\n"
    "auth:\n  apiKey: first\n"
    "seats:\n  pools:\n    - {name: a, seats: 2}\n    - {name: b, seats: 3}\n";

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("corvane-reload-test-" + std::to_string(random()));
    fs::create_directories(dir_);
    file_ = dir_ / "config.yml";
    Write(kGood);
    config::setConfigFileDefaults();
    ASSERT_TRUE(config::SetConfigFilePath(file_.string()));
    ASSERT_TRUE(config::ReadConfigFile());
    models::SetSeatPools(SeatPoolsOf(config::Config().Seats));
    models::SetGracePeriod(config::Config().Server.LeaseDurationGracePeriod);
  }
  void TearDown() override {
    models::SetSeatPools({});
    models::SetGracePeriod(15);
    config::setConfigFileDefaults();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Write(const std::string& text) {
    std::ofstream(file_, std::ios::binary) << text;
  }

  fs::path dir_;
  fs::path file_;
};

// Whatever check a file fails, the record, the pools and the grace period
// stay as they were, and the refusal is the line a start would print.
TEST_F(ReloadTest, AFailedCheckChangesNothing) {
  struct Case {
    const char* text;  // nullptr: no file
    const char* line;  // how the refusal starts
  };
  const Case cases[] = {
      {nullptr, "ERR Unable to open config file!"},
      {"server: [unclosed\n", "ERR Unable to open config file!"},
      {"seats:\n  pools:\n    - {name: a, seats: -1}\n  port: x",
       "ERR Invalid config file!"},
      {"server:\n  port: 70000\n", "ERR Invalid config file!"},
      {"ssl:\n  enabled: true\n", "ERR SSL certificate file path is missing!"},
      {"ssl:\n  enabled: true\n  certificateFilePath: c.pem\n",
       "ERR SSL certificate key file path is missing!"},
      {"proxy:\n  trustedProxies: [\"10.0.0.0/8\"]\n",
       "ERR Invalid proxy format!"},
      {"persistence:\n  journalMaxBytes: 5\n", "ERR Invalid config file!"},
      {"persistence:\n  onJournalFailure: maybe\n", "ERR Invalid config file!"},
  };
  const auto before = config::CurrentConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    if (c.text) {
      Write(c.text);
    } else {
      fs::remove(file_);
    }
    const config::ReloadOutcome outcome = ReloadConfiguration();
    EXPECT_FALSE(outcome.reloaded);
    EXPECT_EQ(outcome.refusal.rfind(c.line, 0), 0u) << outcome.refusal;
    EXPECT_EQ(config::CurrentConfig(), before);
    EXPECT_EQ(config::Config().Server.LeaseDuration, 90);
    EXPECT_EQ(config::Config().Auth.ApiKey, "first");
    EXPECT_EQ(models::PoolCount(), 3u);
    EXPECT_EQ(models::PoolAt(models::PoolIndexOf("a")).Seats, 2);
    EXPECT_EQ(models::GracePeriod(), 20);
  }
}

// A good file applies its live keys, names the restart keys it changes and
// keeps the pool indexes: a removed pool keeps its index (and its leases),
// new takes naming it go to the default pool.
TEST_F(ReloadTest, AGoodFileAppliesAndNamesWhatWaits) {
  const models::PoolIndex b = models::PoolIndexOf("b");
  Write(
      "server:\n  port: 9000\n  leaseDuration: 120\n"
      "  leaseDurationGracePeriod: 30\n"
      "auth:\n  apiKey: second\n"
      "seats:\n  pools:\n    - {name: c, seats: 5}\n    - {name: a, seats: "
      "1}\n");
  const config::ReloadOutcome outcome = ReloadConfiguration();
  ASSERT_TRUE(outcome.reloaded) << outcome.refusal;
  EXPECT_EQ(outcome.restart_needed, std::vector<std::string>{"server.port"});
  EXPECT_EQ(config::Config().Server.Port, 8123);  // what still runs
  EXPECT_EQ(config::Config().Server.LeaseDuration, 120);
  EXPECT_TRUE(config::Config().Server.BlockedIps.empty());
  EXPECT_EQ(config::Config().Auth.ApiKey, "second");
  EXPECT_EQ(models::GracePeriod(), 30);
  EXPECT_EQ(models::PoolAt(models::PoolIndexOf("a")).Seats, 1);
  EXPECT_EQ(models::PoolAt(models::PoolIndexOf("c")).Seats, 5);
  EXPECT_EQ(models::PoolIndexOf("b"), models::kDefaultPool);
  EXPECT_EQ(models::PoolAt(b).Name, "b");
  EXPECT_EQ(models::PoolsInReportOrder(),
            (std::vector<models::PoolIndex>{models::PoolIndexOf("c"),
                                            models::PoolIndexOf("a"),
                                            models::kDefaultPool}));
  // The same file again keeps the list in force: nothing new is kept.
  const models::SeatPool* in_force = &models::PoolAt(models::kDefaultPool);
  ASSERT_TRUE(ReloadConfiguration().reloaded);
  EXPECT_EQ(&models::PoolAt(models::kDefaultPool), in_force);
}

// Pool indexes are never given back while the process runs: a reload that
// would need more than there are is refused whole.
TEST_F(ReloadTest, PoolNamesBeyondTheIndexesRefuseTheReload) {
  std::string text = "seats:\n  pools:\n";
  for (size_t i = 0; i < models::kMaxPoolIndexes; ++i) {
    text += "    - {name: n" + std::to_string(i) + ", seats: 1}\n";
  }
  Write(text);
  const auto before = config::CurrentConfig();
  const config::ReloadOutcome outcome = ReloadConfiguration();
  EXPECT_FALSE(outcome.reloaded);
  EXPECT_EQ(outcome.refusal.rfind("ERR Invalid config file! seats.pools:", 0),
            0u)
      << outcome.refusal;
  EXPECT_EQ(config::CurrentConfig(), before);
  EXPECT_EQ(models::PoolCount(), 3u);
}

}  // namespace
}  // namespace corvane::app
