// CorvaneError: a process-level failure whose code becomes the exit code.
#ifndef CORVANE_MODELS_CORVANE_ERROR_H_
#define CORVANE_MODELS_CORVANE_ERROR_H_

#include <string>

namespace corvane::models {

struct CorvaneError {
  int Code = 0;
  std::string Message;

  // "%d - %s": the code in decimal, " - ", the message.
  std::string Error() const { return std::to_string(Code) + " - " + Message; }
};

// The documented failures, one constructor each so the texts live in one place.
namespace errors {
inline CorvaneError UnableToOpenConfigFile() {
  return {201, "Unable to open config file"};
}
inline CorvaneError InvalidConfigFile() { return {202, "Invalid config file"}; }
inline CorvaneError UnableToRunService() {
  return {205, "Unable to run service"};
}
inline CorvaneError UnableToInstallService() {
  return {206, "Unable to install service"};
}
inline CorvaneError ServiceDoesNotExist() {
  return {207, "The service does not exist"};
}
inline CorvaneError UnableToUninstallService() {
  return {207, "Unable to uninstall service"};
}
inline CorvaneError UnableToStartService() {
  return {208, "Unable to start service"};
}
inline CorvaneError UnableToStopService() {
  return {209, "Unable to stop service"};
}
inline CorvaneError SslCertificatePathMissing() {
  return {211, "SSL certificate file path is missing"};
}
inline CorvaneError SslCertificateKeyPathMissing() {
  return {212, "SSL certificate key file path is missing"};
}
inline CorvaneError InvalidProxyFormat() {
  return {213, "Invalid proxy format"};
}
}  // namespace errors

}  // namespace corvane::models

#endif  // CORVANE_MODELS_CORVANE_ERROR_H_
