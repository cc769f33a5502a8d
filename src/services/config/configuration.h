// The one process-wide configuration record, filled once at start-up by
// ReadConfigFile and read-only afterwards.
#ifndef CORVANE_SERVICES_CONFIG_CONFIGURATION_H_
#define CORVANE_SERVICES_CONFIG_CONFIGURATION_H_

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::config {

struct ServerConfig {
  uint16_t Port = 8090;
  int64_t LeaseDuration = 60;
  int64_t MaxOfflineLeaseDuration = 30;
  int64_t LeaseDurationGracePeriod = 15;
  bool EnableIpv6 = false;
  std::vector<std::string> BlockedIps;
};

struct Admin {
  std::string Username;
  std::string Password;
  std::string PasswordHash;
};

struct AuthConfig {
  std::string ApiKey;
  std::vector<Admin> Admins;
};

struct ConsoleLoggingConfig {
  bool Enabled = true;
  bool NoColor = true;
};

struct FileLoggingConfig {
  bool Enabled = true;
  std::string Directory = "./logs";
  int64_t MaxBackups = 10;
  int64_t MaxSize = 1;
};

struct LoggingConfig {
  int64_t LogLevel = 1;
  ConsoleLoggingConfig Console;
  FileLoggingConfig File;
};

struct SslConfig {
  bool Enabled = false;
  std::string CertificateFilePath;
  std::string CertificateKeyFilePath;
};

struct ProxyConfig {
  std::vector<std::string> TrustedProxies;
};

struct Configuration {
  ServerConfig Server;
  AuthConfig Auth;
  LoggingConfig Logging;
  SslConfig Ssl;
  ProxyConfig Proxy;
};

// The process-wide record. Written only by ReadConfigFile (and tests) before
// any other thread starts.
Configuration& MutableConfig();
inline const Configuration& Config() { return MutableConfig(); }

}  // namespace corvane::config

#endif  // CORVANE_SERVICES_CONFIG_CONFIGURATION_H_
