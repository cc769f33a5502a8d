// Fuzz target: the configuration reader from YAML text to the Configuration
// record or an exit code. Input: the text of the configuration file.
//
// The text is written to "fuzzconfig.yml" in a temporary directory that is
// also the executable's directory as the reader sees it, so it is the first
// file found; the name keeps a config.yml of the working directory out.
//
// Checks: a failure carries one of the reader's exit codes; a success leaves
// a record that the reader's own checks and clamps hold for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "fuzz_check.h"
#include "services/config/config.h"
#include "services/config/configuration.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

fs::path& Directory() {
  static fs::path* dir = new fs::path;
  return *dir;
}

void RemoveDirectory() {
  std::error_code ec;
  fs::remove_all(Directory(), ec);
}

bool KnownCode(int code) {
  return code == 201 || code == 202 || code == 211 || code == 212 ||
         code == 213;
}

void CheckRecord(const config::Configuration& c) {
  FUZZ_CHECK(c.Server.LeaseDuration >= 30, "lease duration clamped");
  FUZZ_CHECK(c.Server.LeaseDurationGracePeriod >= 15 &&
                 c.Server.LeaseDurationGracePeriod <= 60,
             "grace period clamped");
  FUZZ_CHECK(c.Server.MaxOfflineLeaseDuration >= 30, "offline max clamped");
  FUZZ_CHECK(config::ValidateTrustedProxies(c.Proxy.TrustedProxies),
             "trusted proxies checked");
  if (c.Ssl.Enabled) {
    FUZZ_CHECK(!c.Ssl.CertificateFilePath.empty() &&
                   !c.Ssl.CertificateKeyFilePath.empty(),
               "TLS needs both paths");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Directory() =
      fs::temp_directory_path() /
      ("corvane-fuzz-config-" + std::to_string(std::random_device{}()));
  fs::create_directories(Directory());
  std::atexit(RemoveDirectory);
  config::SetExecutableDirectoryForTesting(Directory().string());
  config::setConfigFileDefaults();
  Status<Error> set =
      config::SetConfigFilePath((Directory() / "fuzzconfig.yml").string());
  FUZZ_CHECK(set.ok(), "the configuration path is taken");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(Directory() / "fuzzconfig.yml",
                      std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data),
              static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good(), "the input is written");
  }
  config::MutableConfig() = config::Configuration{};
  Status<models::CorvaneError> read = config::ReadConfigFile();
  if (!read.ok()) {
    FUZZ_CHECK(KnownCode(read.error().Code), "a documented exit code");
    return 0;
  }
  CheckRecord(config::Config());
  return 0;
}
