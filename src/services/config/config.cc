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

// The failure of a read, its line told to `line` first.
ReadFailure Fail(models::CorvaneError error, std::string_view text,
                 std::string_view detail, const ReadLineSink& line) {
  ReadFailure failure{error, detail.empty()
                                 ? std::string(text)
                                 : logger::getMessage({text, detail})};
  line(failure.line);
  return failure;
}

// Reads and decodes the file at `path` (or, without one, the file the
// search finds) into `config`; answers the path read.
Result<fs::path, ReadFailure> LoadConfigFile(const fs::path* path,
                                             Configuration& config,
                                             const ReadLineSink& line) {
  Result<fs::path> found = path ? Result<fs::path>(*path) : FindConfigFile();
  Result<std::string> text =
      found ? ReadWholeFile(*found) : Result<std::string>(found.error());
  if (!text) {
    return Fail(models::errors::UnableToOpenConfigFile(),
                "ERR Unable to open config file!", text.error().message, line);
  }
  if (Status<DecodeError> decoded = DecodeConfigText(*text, config); !decoded) {
    if (decoded.error().syntax) {
      return Fail(models::errors::UnableToOpenConfigFile(),
                  "ERR Unable to open config file!", decoded.error().text,
                  line);
    }
    return Fail(models::errors::InvalidConfigFile(), "ERR Invalid config file!",
                decoded.error().text, line);
  }
  return *found;
}

// The checks of one stage, in row order; the first that fails ends the read.
Status<ReadFailure> RunChecks(const Configuration& config, Check::Stage stage,
                              const ReadLineSink& line) {
  for (const Key& key : Keys()) {
    const std::optional<Check>& check = key.check;
    if (check && check->stage == stage && !check->holds(config)) {
      return Fail(check->error(), check->line, "", line);
    }
  }
  return {};
}

// Raises or lowers each whole number to its bounds, a warning line each.
void ApplyClamps(Configuration& config, const ReadLineSink& line) {
  for (const Key& key : Keys()) {
    for (const Clamp& clamp : key.clamps) {
      std::visit(
          [&clamp, &line](auto* field) {
            using T = std::remove_pointer_t<decltype(field)>;
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
              int64_t value = *field;
              if (clamp.direction == Clamp::kRaise ? value < clamp.bound
                                                   : value > clamp.bound) {
                *field = static_cast<T>(clamp.bound);
                line(std::string(clamp.warning));
              }
            }
          },
          key.field(config));
    }
  }
}

// The one read behind a start and a reload.
Result<fs::path, ReadFailure> ReadInto(const fs::path* path,
                                       Configuration& config,
                                       const ReadLineSink& line) {
  auto loaded = LoadConfigFile(path, config, line);
  if (!loaded) return loaded;
  if (auto checked = RunChecks(config, Check::kBeforeClamps, line); !checked) {
    return checked.error();
  }
  ApplyClamps(config, line);
  if (auto checked = RunChecks(config, Check::kAfterClamps, line); !checked) {
    return checked.error();
  }
  return loaded;
}

fs::path& LoadedPath() {
  static fs::path path;
  return path;
}

}  // namespace

Status<models::CorvaneError> ReadConfigFile() {
  Configuration config;
  auto read = ReadInto(nullptr, config, [](const std::string& line) {
    logger::PlainLogLine(line);
  });
  if (!read) return read.error().error;
  LoadedPath() = *read;
  MutableConfig() = std::move(config);
  MarkConfigLoaded();
  return {};
}

std::string LoadedConfigFilePath() { return PathToUtf8(LoadedPath()); }

Result<Configuration, ReadFailure> ReadConfigAgain(const ReadLineSink& line) {
  Configuration config;
  const fs::path path = LoadedPath();
  auto read = ReadInto(path.empty() ? nullptr : &path, config, line);
  if (!read) return read.error();
  return config;
}

}  // namespace corvane::config
