// Reading the configuration file: finding it, reading it, decoding it into
// the record, then the checks and clamps of the key table, with the plain
// logger lines and error codes of each failure.
#include "services/config/config.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/path_text.h"
#include "services/config/config_keys.h"
#include "services/config/config_search.h"
#include "services/config/config_yaml.h"
#include "services/config/configuration.h"
#include "services/logger/logger.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using path_text::PathToUtf8;

Result<std::string> ReadWholeFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return Error{PathToUtf8(path) + " is not a regular file"};
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    std::string reason =
        err != 0 ? std::error_code(err, std::generic_category()).message()
                 : "cannot be opened";
    return Error{"open " + PathToUtf8(path) + ": " + reason};
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad() || text.bad()) {
    return Error{"read " + PathToUtf8(path) + ": read error"};
  }
  return text.str();
}

models::CorvaneError Fail(models::CorvaneError error, std::string_view line,
                          std::string_view detail) {
  if (detail.empty()) {
    logger::PlainLogLine(line);
  } else {
    logger::PlainLogLine(line, detail);
  }
  return error;
}

// Finds, reads and decodes the file into MutableConfig().
Status<models::CorvaneError> LoadConfigFile() {
  Result<fs::path> path = FindConfigFile();
  Result<std::string> text =
      path ? ReadWholeFile(*path) : Result<std::string>(path.error());
  if (!text) {
    return Fail(models::errors::UnableToOpenConfigFile(),
                "ERR Unable to open config file!", text.error().message);
  }
  Configuration config;
  if (Status<DecodeError> decoded = DecodeConfigText(*text, config); !decoded) {
    if (decoded.error().syntax) {
      return Fail(models::errors::UnableToOpenConfigFile(),
                  "ERR Unable to open config file!", decoded.error().text);
    }
    return Fail(models::errors::InvalidConfigFile(), "ERR Invalid config file!",
                decoded.error().text);
  }
  MutableConfig() = std::move(config);
  return {};
}

// The checks of one stage, in row order; the first that fails ends the read.
Status<models::CorvaneError> RunChecks(const Configuration& config,
                                       Check::Stage stage) {
  for (const Key& key : Keys()) {
    const std::optional<Check>& check = key.check;
    if (check && check->stage == stage && !check->holds(config)) {
      return Fail(check->error(), check->line, "");
    }
  }
  return {};
}

// Raises or lowers each whole number to its bounds, a warning line each.
void ApplyClamps(Configuration& config) {
  for (const Key& key : Keys()) {
    for (const Clamp& clamp : key.clamps) {
      std::visit(
          [&clamp](auto* field) {
            using T = std::remove_pointer_t<decltype(field)>;
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
              int64_t value = *field;
              if (clamp.direction == Clamp::kRaise ? value < clamp.bound
                                                   : value > clamp.bound) {
                *field = static_cast<T>(clamp.bound);
                logger::PlainLogLine(clamp.warning);
              }
            }
          },
          key.field(config));
    }
  }
}

}  // namespace

Status<models::CorvaneError> ReadConfigFile() {
  if (auto loaded = LoadConfigFile(); !loaded) return loaded;
  Configuration& config = MutableConfig();
  if (auto checked = RunChecks(config, Check::kBeforeClamps); !checked) {
    return checked;
  }
  ApplyClamps(config);
  return RunChecks(config, Check::kAfterClamps);
}

}  // namespace corvane::config
