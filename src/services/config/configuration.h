// The process-wide configuration record: filled at start-up by
// ReadConfigFile, replaced whole by each reload (never changed in place
// once serving), and read through each thread's own snapshot of it.
//
// The keys of the configuration file, matched without regard to case (nested
// maps give the dotted names). Each is one row of the key table in
// config_keys.cc, which holds its default, range, clamps and check; a new key
// is a new field here and a new row there.
//
// Name                           | Default | Meaning
// -------------------------------|---------|----------------------------------
// server.port                    | 8090    | TCP port to listen on, 0 to 65535
// server.leaseDuration           | 60      | seconds a lease lasts and each
//                                |         | renewal adds; raised to 30
// server.maxOfflineLeaseDuration | 30      | longest offline lease, seconds;
//                                |         | raised to 30
// server.leaseDurationGracePeriod| 15      | seconds a lease outlives its
//                                |         | expiry; kept within 15 to 60
// server.enableIpv6              | false   | listen on IPv6 as well as IPv4
// server.blockedIps              | (empty) | client addresses refused
// server.maxConnectionsPerIp     | 256     | connections one remote address
//                                |         | may hold (trusted proxies
//                                |         | exempt), 0 to 1000000; 0: none
// server.maxLeasesPerIp          | 10000   | live leases credited to one
//                                |         | client address (forwarded ones
//                                |         | included); 0: none
// server.maxLeases               | 1e7     | live leases in all; 0: none
// auth.apiKey                    | ""      | API key of the admin routes
// auth.admins                    | (empty) | administrator accounts: maps of
//                                |         | username, password, passwordHash
// logging.logLevel               | 1       | lowest level written
// logging.console.enabled        | true    | log lines to standard output
// logging.console.noColor        | true    | no colours on the console
// logging.file.enabled           | true    | log lines to rotating files
// logging.file.directory         | ./logs  | log directory, relative to the
//                                |         | configuration file's directory
// logging.file.maxBackups        | 10      | rotated files kept
// logging.file.maxSize           | 1       | megabytes before a rotation
// ssl.enabled                    | false   | serve HTTPS instead of HTTP
// ssl.certificateFilePath        | ""      | certificate file; needed with
//                                |         | ssl.enabled (else 211)
// ssl.certificateKeyFilePath     | ""      | private key file; needed with
//                                |         | ssl.enabled (else 212)
// proxy.trustedProxies           | (empty) | proxies whose forwarding headers
//                                |         | count; IP addresses only (213)
// persistence.directory          | ""      | directory of the saved list and
//                                |         | the journal; empty: the
//                                |         | configuration file's directory,
//                                |         | relative: from there; created
//                                |         | when missing (else 202)
// persistence.journal            | true    | write every change to the
//                                |         | journal before answering
// persistence.onJournalFailure   | serve   | a change whose record cannot
//                                |         | be written: answered from
//                                |         | memory, or refused with 503
// seats.poolKey                  | product | metadata key whose value names
//                                |         | the pool of a take; empty: every
//                                |         | lease in "default"
// seats.pools                    | (empty) | seat pools: maps of name and
//                                |         | seats; empty: no limit anywhere;
//                                |         | rules: include, exclude,
//                                |         | reserve, max, maxPerUser,
//                                |         | offline, validFrom, validUntil
// policy.groups                  | (empty) | client groups the pool rules
//                                |         | name: maps of name, hosts,
//                                |         | addresses, users, metadata
// usage.enabled                  | true    | keep usage history and events in
//                                |         | usage.db in persistence.directory
// usage.minuteDays               | 14      | days minute rows are kept
// usage.hourDays                 | 400     | days hour rows are kept
// usage.dayDays                  | 3650    | days day rows are kept
// usage.eventDays                | 90      | days events are kept; each of
//                                |         | the four within 1 to 36500
// usage.timeZone                 | UTC     | the zone of report days and
//                                |         | working hours: a zone name,
//                                |         | UTC or UTC+HH:MM
// monitoring.metrics             | false   | serve /metrics (Prometheus text)
// monitoring.metricsOpen         | false   | serve it without admin
//                                |         | authorisation
#ifndef CORVANE_SERVICES_CONFIG_CONFIGURATION_H_
#define CORVANE_SERVICES_CONFIG_CONFIGURATION_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::config {

// The fields carry no initialisers of their own: a Configuration starts with
// the defaults of the key table.
struct ServerConfig {
  uint16_t Port;
  int64_t LeaseDuration;
  int64_t MaxOfflineLeaseDuration;
  int64_t LeaseDurationGracePeriod;
  bool EnableIpv6;
  std::vector<std::string> BlockedIps;
  int64_t MaxConnectionsPerIp;
  int64_t MaxLeasesPerIp;
  int64_t MaxLeases;
};

struct Admin {
  std::string Username;
  std::string Password;
  std::string PasswordHash;

  bool operator==(const Admin&) const = default;
};

struct AuthConfig {
  std::string ApiKey;
  std::vector<Admin> Admins;
};

struct ConsoleLoggingConfig {
  bool Enabled;
  bool NoColor;
};

struct FileLoggingConfig {
  bool Enabled;
  std::string Directory;
  int64_t MaxBackups;
  int64_t MaxSize;
};

struct LoggingConfig {
  int64_t LogLevel;
  ConsoleLoggingConfig Console;
  FileLoggingConfig File;
};

struct SslConfig {
  bool Enabled;
  std::string CertificateFilePath;
  std::string CertificateKeyFilePath;
};

struct ProxyConfig {
  std::vector<std::string> TrustedProxies;
};

struct PersistenceConfig {
  std::string Directory;
  bool Journal;
  // When another server holds the directory: wait for it (true) or end.
  bool Standby;
  // A journal file past this many bytes sets off a save early, which
  // starts the journal over; 0 for no bound.
  int64_t JournalMaxBytes;
  // "serve" (answer changes from memory while the journal cannot write)
  // or "refuse" (answer them 503 and undo them); any letter case.
  std::string OnJournalFailure;
  bool RefusesUnsavedChanges() const;
};

// A number of seats tied to a group: a reservation or a maximum.
struct GroupSeats {
  std::string Group;
  int64_t Seats = 0;

  bool operator==(const GroupSeats&) const = default;
};

// One listed seat pool: at most `Seats` live leases take it at once, and
// its rules on who may hold them (all absent: anyone may).
struct SeatPool {
  std::string Name;
  int64_t Seats = 0;
  std::vector<std::string> Include = {};  // empty: everyone
  std::vector<std::string> Exclude = {};
  std::vector<GroupSeats> Reserve = {};
  std::vector<GroupSeats> Max = {};
  int64_t MaxPerUser = 0;  // 0: no limit
  std::optional<int64_t> OfflineSeats = {};
  std::optional<int64_t> OfflineMaxLeaseDuration = {};
  std::optional<int64_t> ValidFrom = {};  // Unix seconds
  std::optional<int64_t> ValidUntil = {};

  // True when any rule beyond the seat count is given.
  bool HasRules() const;
  bool operator==(const SeatPool&) const = default;
};

struct SeatsConfig {
  std::string PoolKey;
  std::vector<SeatPool> Pools;
};

// One metadata entry a group matches: key without regard to case, value
// exactly.
struct MetadataMatch {
  std::string Key;
  std::string Value;

  bool operator==(const MetadataMatch&) const = default;
};

// A group of clients: a take is a member when any one entry matches it.
struct PolicyGroup {
  std::string Name;
  std::vector<std::string> Hosts;      // globs with * and ?
  std::vector<std::string> Addresses;  // CIDR prefixes or addresses
  std::vector<std::string> Users;      // userHash values
  std::vector<MetadataMatch> Metadata;

  bool operator==(const PolicyGroup&) const = default;
};

struct PolicyConfig {
  std::vector<PolicyGroup> Groups;
};

struct UsageConfig {
  bool Enabled;
  int64_t MinuteDays;
  int64_t HourDays;
  int64_t DayDays;
  int64_t EventDays;
  std::string TimeZone;
};

struct MonitoringConfig {
  bool Metrics;
  bool MetricsOpen;
};

struct Configuration {
  // Every key at its default.
  Configuration();

  ServerConfig Server;
  AuthConfig Auth;
  LoggingConfig Logging;
  SslConfig Ssl;
  ProxyConfig Proxy;
  PersistenceConfig Persistence;
  SeatsConfig Seats;
  PolicyConfig Policy;
  UsageConfig Usage;
  MonitoringConfig Monitoring;
};

// The record in force, to change in place: only at start-up, before other
// threads read it, and in tests.
Configuration& MutableConfig();

// This thread's snapshot of the record: the record in force when the thread
// first read it or last called RefreshThreadConfig. It stays valid (and
// unchanged) until this thread's next RefreshThreadConfig, so a request sees
// one record from start to end even if a reload lands meanwhile.
const Configuration& Config();

// Moves this thread's snapshot to the record in force; cheap when it is
// already there. The request path calls it as each request starts.
void RefreshThreadConfig();

// The record in force, held.
std::shared_ptr<const Configuration> CurrentConfig();

// Puts `next` in force (a reload): each thread sees it from its next
// RefreshThreadConfig; the one replaced is freed when no snapshot holds it.
// Also marks the record loaded now.
void PublishConfig(std::shared_ptr<Configuration> next);

// When the record in force was read (Unix seconds), or 0 before the first
// read; set by ReadConfigFile (through MarkConfigLoaded) and PublishConfig.
int64_t ConfigLoadedAt();
void MarkConfigLoaded();

}  // namespace corvane::config

#endif  // CORVANE_SERVICES_CONFIG_CONFIGURATION_H_
