// The reader state (name, search directories, ConfigFilePath), how
// --config changes it, and the search for the file itself.
#include "services/config/config_search.h"

#include <array>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/path_text.h"
#include "services/config/config.h"
#include "services/config/config_paths.h"
#include "services/config/config_text.h"
#include "services/config/configuration.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using path_text::PathToUtf8;
using path_text::Utf8ToPath;

// Tried in this order in every search directory, then the bare name.
constexpr std::array<std::string_view, 11> kExtensions = {
    "json", "toml", "yaml",   "yml", "properties", "props",
    "prop", "hcl",  "dotenv", "env", "ini"};

// directories is in order of priority. config_file_path is what ConfigFilePath reports;
// FindConfigFile does not read it, so the file it finds can be another one.
struct ReaderState {
  std::string name = "config";
  std::vector<std::string> directories;
  std::string config_file_path;
};

void AddSearchDirectory(ReaderState& state, std::string directory) {
  for (const std::string& known : state.directories) {
    if (known == directory) return;
  }
  state.directories.push_back(std::move(directory));
}

// The executable's directory outranks the working directory. When both are the same it is listed
// once, so the not-found text does not repeat it.
ReaderState DefaultState() {
  ReaderState state;
  std::string exe_dir = GetExecutableDirectory();
  AddSearchDirectory(state, exe_dir);
  std::error_code ec;
  fs::path working = fs::current_path(ec);
  // Without a working directory there is nothing there to search.
  if (!ec) AddSearchDirectory(state, PathToUtf8(working));
  state.config_file_path = PathToUtf8(Utf8ToPath(exe_dir) / "config.yml");
  return state;
}

// Built on first use from the directories of that moment; a later change of the working directory
// does not show until setConfigFileDefaults.
ReaderState& State() {
  static ReaderState state = DefaultState();
  return state;
}

std::string NotFoundText(const ReaderState& state) {
  std::string list = "[";
  for (size_t i = 0; i < state.directories.size(); ++i) {
    if (i > 0) list += ' ';
    list += state.directories[i];
  }
  list += ']';
  return "Config File " + Quote(state.name) + " Not Found in " + Quote(list);
}

}  // namespace

// A directory of the same name is passed over, as is an entry whose status
// cannot be read.
Result<fs::path> FindConfigFile() {
  const ReaderState& state = State();
  // All twelve names are tried in one directory before the next: with the name "config",
  // config.ini beside the executable beats config.json in the working directory.
  for (const std::string& directory : state.directories) {
    std::vector<std::string> names;
    for (std::string_view ext : kExtensions) {
      names.push_back(state.name + "." + std::string(ext));
    }
    names.push_back(state.name);
    for (const std::string& name : names) {
      fs::path candidate = Utf8ToPath(directory) / Utf8ToPath(name);
      std::error_code ec;
      fs::file_status status = fs::status(candidate, ec);
      // A named pipe passes this test and ends the search; ReadConfigFile then refuses it.
      if (!ec && fs::exists(status) && !fs::is_directory(status)) {
        return candidate;
      }
    }
  }
  return Error{NotFoundText(state)};
}

void setConfigFileDefaults() {
  State() = DefaultState();
  MutableConfig() = Configuration{};
}

Status<Error> SetConfigFilePath(std::string_view path) {
  Result<fs::path> absolute = MakeAbsolute(path);
  // A failure returns before the state is touched.
  if (!absolute) return absolute.error();
  std::string file = PathToUtf8(absolute->filename());
  size_t dot = file.rfind('.');
  // Cuts at the last dot: "site.settings.yml" gives "site.settings", while ".yml" gives an empty
  // name, which leaves the current one in place.
  std::string name = dot == std::string::npos ? file : file.substr(0, dot);
  ReaderState& state = State();
  if (!name.empty()) state.name = name;
  // Appended behind the directories already known, so a file of the same base name there is found
  // first.
  AddSearchDirectory(state, PathToUtf8(absolute->parent_path()));
  state.config_file_path = PathToUtf8(*absolute);
  return {};
}

const std::string& ConfigFilePath() { return State().config_file_path; }

}  // namespace corvane::config
