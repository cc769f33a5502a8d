// The path operations: making a given path absolute, and the directories of
// the executable and of the configuration file.
#include "services/config/config_paths.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/path_text.h"
#include "platform/platform.h"
#include "services/config/config.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using path_text::PathToUtf8;
using path_text::Utf8ToPath;

std::optional<std::string>& ExecutableDirectoryOverride() {
  static std::optional<std::string> directory;
  return directory;
}

}  // namespace

Result<fs::path> MakeAbsolute(std::string_view text) {
  if (text.empty()) return Error{"empty path"};
  if (text.find('\0') != std::string_view::npos) {
    return Error{"path contains a NUL character"};
  }
  std::error_code ec;
  fs::path path = fs::absolute(Utf8ToPath(text), ec);
  if (ec) return Error{ec.message()};
  // lexically_normal works on the text without asking the disk: "sub/../.yml" loses "sub/.." even
  // when no such directory exists. "/a/b/" keeps an empty last part, which the next step removes;
  // "/" has no relative part and stays whole.
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) {
    path = path.parent_path();
  }
  return path;
}

std::string GetExecutableDirectory() {
  if (const auto& directory = ExecutableDirectoryOverride()) return *directory;
  return PathToUtf8(platform::ExecutablePath().parent_path());
}

std::string GetConfigFileDirectory() {
  return PathToUtf8(Utf8ToPath(ConfigFilePath()).parent_path());
}

// A relative path counts from the executable's directory, not the working directory. An absolute
// one comes back as given, not normalised, and an empty one stays empty.
std::string ResolveSslCertificatePath(std::string_view path) {
  if (path.empty()) return "";
  fs::path given = Utf8ToPath(path);
  if (given.is_absolute()) return std::string(path);
  return PathToUtf8(
      (Utf8ToPath(GetExecutableDirectory()) / given).lexically_normal());
}

// An empty text restores the platform's answer. Search state already built keeps the old directory
// until setConfigFileDefaults runs.
void SetExecutableDirectoryForTesting(std::string directory) {
  if (directory.empty()) {
    ExecutableDirectoryOverride().reset();
  } else {
    ExecutableDirectoryOverride() = std::move(directory);
  }
}

}  // namespace corvane::config
