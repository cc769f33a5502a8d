// Helpers shared by the logger tests: a scratch directory, a fixed time zone
// and file reading.
#ifndef CORVANE_SERVICES_LOGGER_TEST_SUPPORT_H_
#define CORVANE_SERVICES_LOGGER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/testing.h"

namespace corvane::logger::testing_support {

// The clock value keeps repeated runs of a test apart. Call it only while a test runs, as
// current_test_info() is null otherwise.
inline std::filesystem::path MakeScratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      std::string("corvane_logger_") + info->name() + "_" +
      std::to_string(
          std::chrono::steady_clock::now().time_since_epoch().count());
  for (char& c : name) {
    // Names of parameterized tests contain '/', which would split the name into nested
    // directories.
    if (c == '/') c = '_';
  }
  auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(dir);
  return dir;
}

// Binary mode keeps newlines as they are on disk. A missing file reads as "".
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text can be read back at once.
inline void WriteFile(const std::filesystem::path& path,
                      const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets the process's time zone (a POSIX TZ value) for one scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied, because changing TZ may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ScopedTimeZone() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  static void Set(const char* tz) {
    platform::testing::SetEnvironmentVariable("TZ", tz);
    platform::testing::ReloadTimeZone();
  }
  // Empty when TZ was not set, which differs from set to "".
  std::optional<std::string> old_;
};

}  // namespace corvane::logger::testing_support

#endif  // CORVANE_SERVICES_LOGGER_TEST_SUPPORT_H_
