// The process's exit codes in one table: each way the process can end, its
// code, the message of the CorvaneError that carries it, and where it is
// raised. The CorvaneError constructors and every place that ends the
// process read their codes from here.
#ifndef CORVANE_MODELS_EXIT_CODE_H_
#define CORVANE_MODELS_EXIT_CODE_H_

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace corvane::models {

// One value per row of kExitCodes, in the same order.
enum class ExitReason {
  kSuccess,
  kCommandLineFault,
  kTokenSecretUnavailable,
  kInvalidConfigFilePath,
  kUnableToOpenConfigFile,
  kInvalidConfigFile,
  kListenFailed,
  kUnableToRunService,
  kUnableToInstallService,
  kServiceDoesNotExist,
  kUnableToUninstallService,
  kUnableToStartService,
  kUnableToStopService,
  kSslCertificateError,
  kSslCertificatePathMissing,
  kSslCertificateKeyPathMissing,
  kInvalidProxyFormat,
  kStateDirectoryInUse,
  kSignalled,
  kUnexpected,
  kCount
};

struct ExitCode {
  ExitReason reason;
  int code;
  // The CorvaneError message. Rows whose failure reaches main as something
  // else (a usage error, a line of its own) keep one for the record only.
  std::string_view message;
  std::string_view raised_by;
};

inline constexpr ExitCode kExitCodes[] = {
    {ExitReason::kSuccess, 0, "",
     "every ordinary end: help, version, the usage hint, install or uninstall "
     "done, the service run ended, serving ended, interrupt or termination "
     "(the close handler)"},
    {ExitReason::kCommandLineFault, 1, "Invalid command line",
     "ParseCommandFlags: the arguments cannot be parsed"},
    {ExitReason::kTokenSecretUnavailable, 1,
     "Unable to prepare the access token secret",
     "Main: the access token secret cannot be prepared"},
    {ExitReason::kInvalidConfigFilePath, 201, "Invalid config file path",
     "Main: the --config path cannot be made absolute"},
    {ExitReason::kUnableToOpenConfigFile, 201, "Unable to open config file",
     "ReadConfigFile: no file found, unreadable, or not valid YAML"},
    {ExitReason::kInvalidConfigFile, 202, "Invalid config file",
     "ReadConfigFile: a value does not fit its field"},
    {ExitReason::kListenFailed, 203, "Unable to listen",
     "startServer: listening fails (plain HTTP, or HTTPS other than the "
     "certificate)"},
    {ExitReason::kUnableToRunService, 205, "Unable to run service",
     "RunService"},
    {ExitReason::kUnableToInstallService, 206, "Unable to install service",
     "InstallService: registration fails"},
    {ExitReason::kServiceDoesNotExist, 207, "The service does not exist",
     "UninstallService: the stop found no such service"},
    {ExitReason::kUnableToUninstallService, 207, "Unable to uninstall service",
     "UninstallService: removal fails"},
    {ExitReason::kUnableToStartService, 208, "Unable to start service",
     "InstallService: the start after a successful install fails"},
    {ExitReason::kUnableToStopService, 209, "Unable to stop service",
     "UninstallService: the stop fails for another reason"},
    {ExitReason::kSslCertificateError, 210, "SSL certificate error",
     "startServer: the certificate or the key cannot be loaded"},
    {ExitReason::kSslCertificatePathMissing, 211,
     "SSL certificate file path is missing",
     "ReadConfigFile: ssl.enabled without a certificate path"},
    {ExitReason::kSslCertificateKeyPathMissing, 212,
     "SSL certificate key file path is missing",
     "ReadConfigFile: ssl.enabled without a key path"},
    {ExitReason::kInvalidProxyFormat, 213, "Invalid proxy format",
     "ReadConfigFile: an entry of proxy.trustedProxies is not an IP address"},
    {ExitReason::kStateDirectoryInUse, 214, "State directory is in use",
     "startServer: another server holds the lock on persistence.directory "
     "and persistence.standby is off"},
    {ExitReason::kSignalled, 128, "Ended by a signal",
     "POSIX close requests: 128 plus the signal number, when a request "
     "arrives before anything listens for it"},
    {ExitReason::kUnexpected, 255, "Unexpected failure",
     "Main's last-resort catch (an exception nobody else caught); the "
     "Windows crash filter"},
};

// The rows follow the order of ExitReason, so a reason indexes its row.
constexpr bool ExitCodesInReasonOrder() {
  if (std::size(kExitCodes) != static_cast<size_t>(ExitReason::kCount)) {
    return false;
  }
  for (size_t i = 0; i < std::size(kExitCodes); ++i) {
    if (kExitCodes[i].reason != static_cast<ExitReason>(i)) return false;
  }
  return true;
}
static_assert(ExitCodesInReasonOrder(), "kExitCodes out of ExitReason order");

constexpr const ExitCode& ExitCodeOf(ExitReason reason) {
  return kExitCodes[static_cast<size_t>(reason)];
}

constexpr int CodeOf(ExitReason reason) { return ExitCodeOf(reason).code; }

// What a deep step hands main instead of ending the process itself: end with
// `code` once `error_text` is written on standard error and `output_text` on
// standard output (in that order; either may be empty).
struct ExitRequest {
  int code = 0;
  std::string error_text;
  std::string output_text;
};

}  // namespace corvane::models

#endif  // CORVANE_MODELS_EXIT_CODE_H_
