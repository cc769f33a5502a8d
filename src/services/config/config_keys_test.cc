// Tests of the key table: the defaults a record starts with, and rows that
// the walks over the table can rely on.
#include "services/config/config_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/ascii.h"

namespace corvane::config {
namespace {

TEST(ConfigKeys, ARecordStartsWithTheDocumentedDefaults) {
  const Configuration c;
  EXPECT_EQ(c.Server.Port, 8090);
  EXPECT_EQ(c.Server.LeaseDuration, 60);
  EXPECT_EQ(c.Server.MaxOfflineLeaseDuration, 30);
  EXPECT_EQ(c.Server.LeaseDurationGracePeriod, 15);
  EXPECT_FALSE(c.Server.EnableIpv6);
  EXPECT_TRUE(c.Server.BlockedIps.empty());
  EXPECT_EQ(c.Server.MaxConnectionsPerIp, 256);
  EXPECT_EQ(c.Auth.ApiKey, "");
  EXPECT_TRUE(c.Auth.Admins.empty());
  EXPECT_EQ(c.Logging.LogLevel, 1);
  EXPECT_TRUE(c.Logging.Console.Enabled);
  EXPECT_TRUE(c.Logging.Console.NoColor);
  EXPECT_TRUE(c.Logging.File.Enabled);
  EXPECT_EQ(c.Logging.File.Directory, "./logs");
  EXPECT_EQ(c.Logging.File.MaxBackups, 10);
  EXPECT_EQ(c.Logging.File.MaxSize, 1);
  EXPECT_FALSE(c.Ssl.Enabled);
  EXPECT_EQ(c.Ssl.CertificateFilePath, "");
  EXPECT_EQ(c.Ssl.CertificateKeyFilePath, "");
  EXPECT_TRUE(c.Proxy.TrustedProxies.empty());
  EXPECT_EQ(c.Persistence.Directory, "");
  EXPECT_TRUE(c.Persistence.Journal);
  EXPECT_EQ(c.Persistence.JournalMaxBytes, 256 << 20);
  EXPECT_EQ(c.Seats.PoolKey, "product");
  EXPECT_TRUE(c.Seats.Pools.empty());
}

// A new row must name one field of its own, under a unique name, with its
// default inside its bounds; clamps only move whole numbers.
TEST(ConfigKeys, RowsAreConsistent) {
  Configuration config;
  std::set<std::string> names;
  std::set<FieldRef> fields;
  for (const Key& key : Keys()) {
    SCOPED_TRACE(std::string(key.name));
    EXPECT_TRUE(names.insert(ascii::ToLower(key.name)).second);
    EXPECT_TRUE(fields.insert(key.field(config)).second);
    EXPECT_EQ(FindKey(ascii::ToUpper(key.name)), &key);
    EXPECT_LE(key.bounds.min, key.bounds.max);
    bool integer = std::holds_alternative<uint16_t*>(key.field(config)) ||
                   std::holds_alternative<int64_t*>(key.field(config));
    if (integer) {
      int64_t value = std::get<int64_t>(key.default_value);
      EXPECT_GE(value, key.bounds.min);
      EXPECT_LE(value, key.bounds.max);
    } else {
      EXPECT_TRUE(key.clamps.empty());
    }
  }
  EXPECT_FALSE(FindKey("server"));
  EXPECT_TRUE(IsRecordKey("logging.file"));
  EXPECT_FALSE(IsRecordKey("logging.f"));
  EXPECT_FALSE(IsRecordKey("server.port"));
}

}  // namespace
}  // namespace corvane::config
