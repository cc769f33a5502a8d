// CorvaneError: a process-level failure whose code becomes the exit code.
#ifndef CORVANE_MODELS_CORVANE_ERROR_H_
#define CORVANE_MODELS_CORVANE_ERROR_H_

#include <string>

#include "models/exit_code.h"

namespace corvane::models {

struct CorvaneError {
  int Code = 0;
  std::string Message;

  // "%d - %s": the code in decimal, " - ", the message.
  std::string Error() const { return std::to_string(Code) + " - " + Message; }
};

// The documented failures, one constructor each; the codes and texts live in
// the table of exit_code.h.
inline CorvaneError ErrorFor(ExitReason reason) {
  const ExitCode& row = ExitCodeOf(reason);
  return {row.code, std::string(row.message)};
}

namespace errors {
inline CorvaneError UnableToOpenConfigFile() {
  return ErrorFor(ExitReason::kUnableToOpenConfigFile);
}
inline CorvaneError InvalidConfigFile() {
  return ErrorFor(ExitReason::kInvalidConfigFile);
}
// Listen failures: startServer logs the line of the case itself; main only
// ends the process with the code.
inline CorvaneError ListenFailed() {
  return ErrorFor(ExitReason::kListenFailed);
}
inline CorvaneError SslCertificateError() {
  return ErrorFor(ExitReason::kSslCertificateError);
}
inline CorvaneError UnableToRunService() {
  return ErrorFor(ExitReason::kUnableToRunService);
}
inline CorvaneError UnableToInstallService() {
  return ErrorFor(ExitReason::kUnableToInstallService);
}
inline CorvaneError ServiceDoesNotExist() {
  return ErrorFor(ExitReason::kServiceDoesNotExist);
}
inline CorvaneError UnableToUninstallService() {
  return ErrorFor(ExitReason::kUnableToUninstallService);
}
inline CorvaneError UnableToStartService() {
  return ErrorFor(ExitReason::kUnableToStartService);
}
inline CorvaneError UnableToStopService() {
  return ErrorFor(ExitReason::kUnableToStopService);
}
inline CorvaneError SslCertificatePathMissing() {
  return ErrorFor(ExitReason::kSslCertificatePathMissing);
}
inline CorvaneError SslCertificateKeyPathMissing() {
  return ErrorFor(ExitReason::kSslCertificateKeyPathMissing);
}
inline CorvaneError InvalidProxyFormat() {
  return ErrorFor(ExitReason::kInvalidProxyFormat);
}
inline CorvaneError StateDirectoryInUse() {
  return ErrorFor(ExitReason::kStateDirectoryInUse);
}
}  // namespace errors

}  // namespace corvane::models

#endif  // CORVANE_MODELS_CORVANE_ERROR_H_
