// The rows of the key table, and the walk that sets the defaults.
#include "services/config/config_keys.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "common/ascii.h"
#include "common/time_zone.h"
#include "services/config/config.h"

namespace corvane::config {
namespace {

using C = Configuration;
namespace errors = models::errors;

// A row under construction: a maker per kind of value sets the name, the
// field and the default; the chained calls add what the key takes beyond.
struct Row : Key {
  Row&& Within(int64_t min, int64_t max) && {
    bounds.min = std::max(bounds.min, min);
    bounds.max = std::min(bounds.max, max);
    return std::move(*this);
  }
  Row&& Raise(int64_t bound, std::string_view warning) && {
    clamps.push_back({Clamp::kRaise, bound, warning});
    return std::move(*this);
  }
  Row&& Lower(int64_t bound, std::string_view warning) && {
    clamps.push_back({Clamp::kLower, bound, warning});
    return std::move(*this);
  }
  Row&& Checked(Check rule) && {
    check = rule;
    return std::move(*this);
  }
  Row&& AtRestart() && {
    at_restart = true;
    return std::move(*this);
  }
};

// `Get` is a lambda without captures from the record to the field.
template <typename Get>
Row MakeRow(std::string_view name, DefaultValue default_value) {
  Row row;
  row.name = name;
  // Get is created anew from its type, which works because it captures nothing; the lambda passed
  // to a maker serves only to deduce that type. Taking the record as a parameter lets the same
  // table serve any Configuration, not just the process-wide one.
  row.field = [](C& c) -> FieldRef { return Get{}(c); };
  row.default_value = default_value;
  return row;
}

// A whole number; its bounds start as the range of the field's type.
template <typename Get>
Row Integer(std::string_view name, int64_t default_value, Get) {
  using T = std::remove_pointer_t<std::invoke_result_t<Get, C&>>;
  // bool counts as an integral type in C++, so it has to be excluded by name.
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  return MakeRow<Get>(name, default_value)
      .Within(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

template <typename Get>
Row Bool(std::string_view name, bool default_value, Get) {
  // Demands the exact field type, so that a mismatch with the default stops the build instead of
  // making std::get throw when the defaults are set.
  static_assert(std::is_same_v<std::invoke_result_t<Get, C&>, bool*>);
  return MakeRow<Get>(name, default_value);
}

template <typename Get>
Row Text(std::string_view name, std::string_view default_value, Get) {
  // The default stays a view, here of a literal; SetDefault copies it into the string.
  static_assert(std::is_same_v<std::invoke_result_t<Get, C&>, std::string*>);
  return MakeRow<Get>(name, default_value);
}

// A list of texts, admins or seat pools; it starts empty.
template <typename Get>
Row List(std::string_view name, Get) {
  // The monostate holds no default value. SetDefault does not read it for a list and clears the
  // field instead.
  return MakeRow<Get>(name, std::monostate());
}

// Serving HTTPS needs both files named; whether they can be read is found
// out when listening.
bool CertificateNamed(const C& c) {
  return !c.Ssl.Enabled || !c.Ssl.CertificateFilePath.empty();
}
bool CertificateKeyNamed(const C& c) {
  return !c.Ssl.Enabled || !c.Ssl.CertificateKeyFilePath.empty();
}
bool ProxiesAreAddresses(const C& c) {
  return ValidateTrustedProxies(c.Proxy.TrustedProxies);
}
// A bound below a megabyte would save the whole lease list every few
// thousand renews.
constexpr int64_t kMinJournalMaxBytes = 1 << 20;
bool JournalFailureChoiceKnown(const C& c) {
  const std::string& v = c.Persistence.OnJournalFailure;
  return ascii::EqualsIgnoreCase(v, "serve") ||
         ascii::EqualsIgnoreCase(v, "refuse");
}
bool TimeZoneKnown(const C& c) {
  return time_zone::Zone::Named(c.Usage.TimeZone,
                                time_zone::SystemZoneDirectory())
      .ok();
}
bool JournalBoundUsable(const C& c) {
  return c.Persistence.JournalMaxBytes == 0 ||
         c.Persistence.JournalMaxBytes >= kMinJournalMaxBytes;
}

template <typename T>
void SetDefault(T* field, const DefaultValue& value) {
  // bool must be tested before the integral branch, which would match it too and then ask the
  // variant for an int64_t it does not hold.
  if constexpr (std::is_same_v<T, bool>) {
    *field = std::get<bool>(value);
  } else if constexpr (std::is_integral_v<T>) {
    *field = static_cast<T>(std::get<int64_t>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    *field = std::string(std::get<std::string_view>(value));
  } else {
    // Clearing, rather than leaving the list alone, removes entries from an earlier read when the
    // defaults are set again.
    field->clear();
  }
}

}  // namespace

const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = {
      Integer("server.port", 8090, [](C& c) { return &c.Server.Port; })
          .Within(0, 65535)
          .AtRestart(),
      Integer("server.leaseDuration", 60,
              [](C& c) { return &c.Server.LeaseDuration; })
          .Raise(30,
                 "WRN Minimum allowed value for 'server.leaseDuration' "
                 "is 30 seconds. Default set to 30 seconds."),
      // Before maxOfflineLeaseDuration: the warnings come in row order.
      Integer("server.leaseDurationGracePeriod", 15,
              [](C& c) { return &c.Server.LeaseDurationGracePeriod; })
          .Raise(15,
                 "WRN Minimum allowed value for "
                 "'server.leaseDurationGracePeriod' is 15 seconds. "
                 "Default set to 15 seconds.")
          .Lower(60,
                 "WRN Maximum allowed value for "
                 "'server.leaseDurationGracePeriod' is 60 seconds. "
                 "Default set to 60 seconds."),
      Integer("server.maxOfflineLeaseDuration", 30,
              [](C& c) { return &c.Server.MaxOfflineLeaseDuration; })
          .Raise(30,
                 "WRN Maximum offline lease duration cannot be less "
                 "than 30. Default set to 30."),
      Bool("server.enableIpv6", false,
           [](C& c) { return &c.Server.EnableIpv6; })
          .AtRestart(),
      List("server.blockedIps", [](C& c) { return &c.Server.BlockedIps; }),
      Integer("server.maxConnectionsPerIp", 256,
              [](C& c) { return &c.Server.MaxConnectionsPerIp; })
          .Within(0, 1000000)
          .AtRestart(),
      Integer("server.maxLeasesPerIp", 10000,
              [](C& c) { return &c.Server.MaxLeasesPerIp; })
          .Within(0, 1000000000),
      Integer("server.maxLeases", 10000000,
              [](C& c) { return &c.Server.MaxLeases; })
          .Within(0, 1000000000),
      Text("auth.apiKey", "", [](C& c) { return &c.Auth.ApiKey; }),
      List("auth.admins", [](C& c) { return &c.Auth.Admins; }),
      Integer("logging.logLevel", 1, [](C& c) { return &c.Logging.LogLevel; }),
      Bool("logging.console.enabled", true,
           [](C& c) { return &c.Logging.Console.Enabled; })
          .AtRestart(),
      Bool("logging.console.noColor", true,
           [](C& c) { return &c.Logging.Console.NoColor; })
          .AtRestart(),
      Bool("logging.file.enabled", true,
           [](C& c) { return &c.Logging.File.Enabled; })
          .AtRestart(),
      Text("logging.file.directory", "./logs",
           [](C& c) { return &c.Logging.File.Directory; })
          .AtRestart(),
      Integer("logging.file.maxBackups", 10,
              [](C& c) { return &c.Logging.File.MaxBackups; })
          .AtRestart(),
      Integer("logging.file.maxSize", 1,
              [](C& c) { return &c.Logging.File.MaxSize; })
          .AtRestart(),
      Bool("ssl.enabled", false, [](C& c) { return &c.Ssl.Enabled; })
          .AtRestart(),
      Text("ssl.certificateFilePath", "",
           [](C& c) { return &c.Ssl.CertificateFilePath; })
          .Checked({Check::kBeforeClamps, CertificateNamed,
                    errors::SslCertificatePathMissing,
                    "ERR SSL certificate file path is missing!"}),
      Text("ssl.certificateKeyFilePath", "",
           [](C& c) { return &c.Ssl.CertificateKeyFilePath; })
          .Checked({Check::kBeforeClamps, CertificateKeyNamed,
                    errors::SslCertificateKeyPathMissing,
                    "ERR SSL certificate key file path is missing!"}),
      List("proxy.trustedProxies", [](C& c) { return &c.Proxy.TrustedProxies; })
          .Checked({Check::kAfterClamps, ProxiesAreAddresses,
                    errors::InvalidProxyFormat,
                    "ERR Invalid proxy format! Please ensure all entries are "
                    "valid IP addresses."}),
      Text("persistence.directory", "",
           [](C& c) { return &c.Persistence.Directory; })
          .AtRestart(),
      Bool("persistence.journal", true,
           [](C& c) { return &c.Persistence.Journal; })
          .AtRestart(),
      Bool("persistence.standby", false,
           [](C& c) { return &c.Persistence.Standby; })
          .AtRestart(),
      Integer("persistence.journalMaxBytes", int64_t{256} << 20,
              [](C& c) { return &c.Persistence.JournalMaxBytes; })
          .Within(0, std::numeric_limits<int64_t>::max())
          .AtRestart()
          .Checked({Check::kAfterClamps, JournalBoundUsable,
                    errors::InvalidConfigFile,
                    "ERR Invalid config file! persistence.journalMaxBytes: "
                    "expected 0 (no bound) or at least 1048576 (1 MiB)"}),
      Text("persistence.onJournalFailure", "serve",
           [](C& c) { return &c.Persistence.OnJournalFailure; })
          .Checked({Check::kAfterClamps, JournalFailureChoiceKnown,
                    errors::InvalidConfigFile,
                    "ERR Invalid config file! persistence.onJournalFailure: "
                    "expected serve or refuse"}),
      Text("seats.poolKey", "product", [](C& c) { return &c.Seats.PoolKey; }),
      List("seats.pools", [](C& c) { return &c.Seats.Pools; }),
      // Compiled at start; a reload keeps the groups in force (see
      // config/reload.cc).
      List("policy.groups", [](C& c) { return &c.Policy.Groups; }).AtRestart(),
      Bool("usage.enabled", true, [](C& c) { return &c.Usage.Enabled; })
          .AtRestart(),
      Integer("usage.minuteDays", 14, [](C& c) { return &c.Usage.MinuteDays; })
          .Within(1, 36500),
      Integer("usage.hourDays", 400, [](C& c) { return &c.Usage.HourDays; })
          .Within(1, 36500),
      Integer("usage.dayDays", 3650, [](C& c) { return &c.Usage.DayDays; })
          .Within(1, 36500),
      Integer("usage.eventDays", 90, [](C& c) { return &c.Usage.EventDays; })
          .Within(1, 36500),
      // The roll-up's days are cut in one zone for the server's life.
      Text("usage.timeZone", "UTC", [](C& c) { return &c.Usage.TimeZone; })
          .AtRestart()
          .Checked({Check::kAfterClamps, TimeZoneKnown,
                    errors::InvalidConfigFile,
                    "ERR Invalid config file! usage.timeZone: expected UTC, "
                    "UTC+HH:MM or a time zone name such as Europe/Berlin"}),
      Bool("monitoring.metrics", false,
           [](C& c) { return &c.Monitoring.Metrics; }),
      Bool("monitoring.metricsOpen", false,
           [](C& c) { return &c.Monitoring.MetricsOpen; }),
  };
  return keys;
}

// Ignores ASCII case, so "Server.Port" finds "server.port". Null means that no row has the name; a
// group such as "server" has none either.
const Key* FindKey(std::string_view name) {
  for (const Key& key : Keys()) {
    if (ascii::EqualsIgnoreCase(key.name, name)) return &key;
  }
  return nullptr;
}

// Tells whether the name is a group that holds keys. "logging.file" is, because a dot follows it
// in "logging.file.enabled"; "serv" is not, because an 'e' follows, and neither is the full key
// "server.port". The length test comes first so that the index stays inside the key.
bool IsRecordKey(std::string_view name) {
  for (const Key& key : Keys()) {
    if (key.name.size() > name.size() && key.name[name.size()] == '.' &&
        ascii::EqualsIgnoreCase(key.name.substr(0, name.size()), name)) {
      return true;
    }
  }
  return false;
}

// Sets the fields that have a row and leaves others as they are, so a new setting needs a row here
// to get its default. The visit selects the SetDefault for the field's type.
void SetDefaults(Configuration& config) {
  for (const Key& key : Keys()) {
    std::visit([&key](auto* field) { SetDefault(field, key.default_value); },
               key.field(config));
  }
}

bool SeatPool::HasRules() const {
  return !Include.empty() || !Exclude.empty() || !Reserve.empty() ||
         !Max.empty() || MaxPerUser != 0 || OfflineSeats ||
         OfflineMaxLeaseDuration || ValidFrom || ValidUntil;
}

bool PersistenceConfig::RefusesUnsavedChanges() const {
  return ascii::EqualsIgnoreCase(OnJournalFailure, "refuse");
}

}  // namespace corvane::config
