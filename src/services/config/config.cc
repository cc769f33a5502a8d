// The configuration reader: the search for the file, reading and parsing it
// as YAML, the loose case-insensitive decoding into Configuration, the checks
// and clamps, and the path operations. This is the only user of yaml-cpp;
// its exceptions stop here.
#include "services/config/config.h"

#include <utf8proc.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/platform.h"
#include "services/config/configuration.h"
#include "services/logger/logger.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

// Tried in this order in every search directory, then the bare name.
constexpr std::array<std::string_view, 11> kExtensions = {
    "json", "toml", "yaml",   "yml", "properties", "props",
    "prop", "hcl",  "dotenv", "env", "ini"};

struct ReaderState {
  std::string name = "config";
  std::vector<std::string> directories;
  std::string config_file_path;
};

std::optional<std::string>& ExecutableDirectoryOverride() {
  static std::optional<std::string> directory;
  return directory;
}

// Paths travel as UTF-8 text so that Windows paths survive the round trip.
// Where paths are wide (Windows), bytes that are not UTF-8 cannot convert:
// they become U+FFFD, so that the path names no file and opening it fails
// with a clear message instead of an exception.
fs::path ToPath(std::string_view utf8) {
  std::u8string text(utf8.begin(), utf8.end());
  try {
    return fs::path(text);
  } catch (const std::exception&) {
    std::u8string repaired;
    utf8proc_int32_t code = 0;
    for (size_t i = 0; i < text.size();) {
      const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(&text[i]);
      utf8proc_ssize_t n = utf8proc_iterate(
          at, static_cast<utf8proc_ssize_t>(text.size() - i), &code);
      if (n < 1) {
        repaired += u8"\uFFFD";
        ++i;
      } else {
        repaired.append(text, i, static_cast<size_t>(n));
        i += static_cast<size_t>(n);
      }
    }
    return fs::path(repaired);
  }
}

std::string FromPath(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

void AddSearchDirectory(ReaderState& state, std::string directory) {
  for (const std::string& known : state.directories) {
    if (known == directory) return;
  }
  state.directories.push_back(std::move(directory));
}

ReaderState DefaultState() {
  ReaderState state;
  std::string exe_dir = GetExecutableDirectory();
  AddSearchDirectory(state, exe_dir);
  std::error_code ec;
  fs::path working = fs::current_path(ec);
  // Without a working directory there is nothing there to search.
  if (!ec) AddSearchDirectory(state, FromPath(working));
  state.config_file_path = FromPath(ToPath(exe_dir) / "config.yml");
  return state;
}

ReaderState& State() {
  static ReaderState state = DefaultState();
  return state;
}

// Absolute and lexically clean, without a trailing separator.
Result<fs::path> MakeAbsolute(std::string_view text) {
  if (text.empty()) return Error{"empty path"};
  if (text.find('\0') != std::string_view::npos) {
    return Error{"path contains a NUL character"};
  }
  std::error_code ec;
  fs::path path = fs::absolute(ToPath(text), ec);
  if (ec) return Error{ec.message()};
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) {
    path = path.parent_path();
  }
  return path;
}

// Quotes like the reader's messages always have: backslash escapes for
// quotes, backslashes and control characters.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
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

// The first candidate that exists and is not a directory; a directory of the
// same name is passed over, as is an entry whose status cannot be read.
std::optional<fs::path> FindConfigFile(const ReaderState& state) {
  for (const std::string& directory : state.directories) {
    std::vector<std::string> names;
    for (std::string_view ext : kExtensions) {
      names.push_back(state.name + "." + std::string(ext));
    }
    names.push_back(state.name);
    for (const std::string& name : names) {
      fs::path candidate = ToPath(directory) / ToPath(name);
      std::error_code ec;
      fs::file_status status = fs::status(candidate, ec);
      if (!ec && fs::exists(status) && !fs::is_directory(status)) {
        return candidate;
      }
    }
  }
  return std::nullopt;
}

Result<std::string> ReadWholeFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return Error{FromPath(path) + " is not a regular file"};
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    std::string reason =
        err != 0 ? std::error_code(err, std::generic_category()).message()
                 : "cannot be opened";
    return Error{"open " + FromPath(path) + ": " + reason};
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad() || text.bad()) {
    return Error{"read " + FromPath(path) + ": read error"};
  }
  return text.str();
}

std::string Position(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " +
         std::to_string(offset - line_start + 1);
}

// Length of the UTF-8 sequence at `i`, or 0 when it is malformed (overlong
// forms, surrogates and values above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
  if (n == 0 || b > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  unsigned char b1 = byte(i + 1);
  if (b == 0xE0 && b1 < 0xA0) return 0;   // overlong
  if (b == 0xED && b1 >= 0xA0) return 0;  // surrogate
  if (b == 0xF0 && b1 < 0x90) return 0;   // overlong
  if (b == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
  return n;
}

// The file must be UTF-8 text (a byte order mark is allowed) without the
// control characters that YAML forbids; anything else is named clearly.
std::optional<std::string> CheckEncoding(std::string_view text) {
  if (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF" ||
      text.substr(0, 4) == std::string_view("\0\0\xFE\xFF", 4)) {
    return "the file is UTF-16 or UTF-32 text; save it as UTF-8";
  }
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02X", c);
      return std::string("the file is not UTF-8 text: control character ") +
             buf + " at " + Position(text, i);
    }
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      return "the file is not UTF-8 text: invalid byte sequence at " +
             Position(text, i);
    }
    i += n;
  }
  return std::nullopt;
}

std::string MarkText(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1) + ": ";
}

Result<YAML::Node> ParseYaml(const std::string& text) {
  if (std::optional<std::string> fault = CheckEncoding(text)) {
    return Error{"While parsing config: " + *fault};
  }
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsNull() && !root.IsMap()) {
      return Error{"While parsing config: " + MarkText(root.Mark()) +
                   "the top level must be a map of keys"};
    }
    return root;
  } catch (const YAML::Exception& e) {
    return Error{"While parsing config: " + MarkText(e.mark) + e.msg};
  } catch (const std::exception& e) {
    return Error{std::string("While parsing config: ") + e.what()};
  }
}

// --- Decoding -------------------------------------------------------------

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A value converted loosely to a field's type; the error says why not.
template <typename T>
using Decoded = Result<T>;

std::string Shown(const YAML::Node& node) {
  std::string text = node.Scalar();
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return Quote(text);
}

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Decimal digits with an optional sign, as written or quoted; no fractions,
// no other bases (a leading zero is still decimal).
Decoded<int64_t> DecodeInteger(const YAML::Node& node, int64_t min,
                               int64_t max) {
  bool bounded = min != kInt64Min || max != kInt64Max;
  std::string expected = bounded
                             ? "a whole number from " + std::to_string(min) +
                                   " to " + std::to_string(max)
                             : "a whole number";
  if (!node.IsScalar()) return Error{"expected " + expected};
  std::string_view text = node.Scalar();
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  int64_t value = 0;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, value);
  bool digits = !text.empty() && !(plus && text.front() == '-') && end == last;
  if (!digits || ec == std::errc::invalid_argument) {
    return Error{"expected " + expected + ", got " + Shown(node)};
  }
  if (ec == std::errc::result_out_of_range) {
    return Error{Shown(node) + " does not fit in a 64-bit whole number"};
  }
  if (value < min || value > max) {
    return Error{Shown(node) + " is outside " + std::to_string(min) + " to " +
                 std::to_string(max)};
  }
  return value;
}

// true/false in any case, or 1/0. The YAML 1.1 words (yes/no, on/off, y/n)
// are refused rather than guessed.
Decoded<bool> DecodeBool(const YAML::Node& node) {
  if (node.IsScalar()) {
    std::string text = Lower(node.Scalar());
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
  }
  return Error{"expected true, false, 1 or 0" +
               (node.IsScalar() ? ", got " + Shown(node) : std::string())};
}

Decoded<std::string> DecodeString(const YAML::Node& node) {
  if (node.IsScalar()) return node.Scalar();
  return Error{"expected a text, got a " +
               std::string(node.IsMap() ? "map" : "list")};
}

std::string Trim(std::string_view text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = text.find_last_not_of(" \t");
  return std::string(text.substr(b, e - b + 1));
}

// A list, or one text split at commas (blanks around an item dropped, since
// no entry of these lists can hold them); an empty text is an empty list.
Decoded<std::vector<std::string>> DecodeStringList(const YAML::Node& node) {
  std::vector<std::string> items;
  if (node.IsScalar()) {
    std::string_view text = node.Scalar();
    if (Trim(text).empty()) return items;
    size_t start = 0;
    for (size_t comma; (comma = text.find(',', start)) != text.npos;
         start = comma + 1) {
      items.push_back(Trim(text.substr(start, comma - start)));
    }
    items.push_back(Trim(text.substr(start)));
    return items;
  }
  if (!node.IsSequence()) return Error{"expected a list of texts"};
  for (const YAML::Node& item : node) {
    if (item.IsNull()) {
      items.emplace_back();
    } else if (item.IsScalar()) {
      items.push_back(item.Scalar());
    } else {
      return Error{"expected a list of texts, got a nested " +
                   std::string(item.IsMap() ? "map" : "list")};
    }
  }
  return items;
}

// A decoding failure: `syntax` marks a YAML fault (a key given twice in one
// map), which is reported as an unreadable file rather than a bad value. The
// text of a bad value starts after its key ("[0].username: ..." or ": ...").
struct DecodeError {
  bool syntax = false;
  std::string text;
};

using DecodeStatus = Status<DecodeError>;

DecodeStatus BadValue(std::string text) {
  return DecodeError{false, ": " + std::move(text)};
}

// Remembers the keys of one YAML map so that a repeated key is caught.
class KeySet {
 public:
  DecodeStatus Add(const YAML::Node& key) {
    if (!seen_.insert(key.Scalar()).second) {
      return DecodeError{true, MarkText(key.Mark()) + "key " +
                                   Quote(key.Scalar()) + " is given twice"};
    }
    return {};
  }

 private:
  std::set<std::string> seen_;
};

DecodeStatus DecodeAdmin(const YAML::Node& node, Admin& admin) {
  if (!node.IsMap()) return BadValue("expected a map");
  KeySet keys;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    if (DecodeStatus s = keys.Add(entry.first); !s) return s;
    std::string name = Lower(entry.first.Scalar());
    std::string* field = name == "username"       ? &admin.Username
                         : name == "password"     ? &admin.Password
                         : name == "passwordhash" ? &admin.PasswordHash
                                                  : nullptr;
    if (field == nullptr || entry.second.IsNull()) continue;
    Decoded<std::string> text = DecodeString(entry.second);
    if (!text)
      return DecodeError{false, "." + name + ": " + text.error().message};
    *field = std::move(*text);
  }
  return {};
}

// A list of maps; one map alone counts as a one-entry list, an empty text as
// an empty list.
DecodeStatus DecodeAdmins(const YAML::Node& node, std::vector<Admin>& admins) {
  if (node.IsScalar() && Trim(node.Scalar()).empty()) {
    admins.clear();
    return {};
  }
  if (!node.IsSequence() && !node.IsMap()) {
    return BadValue("expected a list of maps");
  }
  std::vector<Admin> decoded;
  auto add = [&decoded](const YAML::Node& item) -> DecodeStatus {
    std::string index = "[" + std::to_string(decoded.size()) + "]";
    decoded.emplace_back();
    DecodeStatus s = DecodeAdmin(item, decoded.back());
    if (!s && !s.error().syntax) s.error().text = index + s.error().text;
    return s;
  };
  if (node.IsMap()) {
    if (DecodeStatus s = add(node); !s) return s;
  } else {
    for (const YAML::Node& item : node) {
      if (DecodeStatus s = add(item); !s) return s;
    }
  }
  admins = std::move(decoded);
  return {};
}

using FieldDecoder =
    std::function<DecodeStatus(const YAML::Node&, Configuration&)>;

// Builds the decoder of one field from a conversion and the field's place.
template <typename Convert, typename Get>
FieldDecoder Field(Convert convert, Get get) {
  return [convert, get](const YAML::Node& node, Configuration& config) {
    auto value = convert(node);
    if (!value) return BadValue(value.error().message);
    auto* field = get(config);
    *field =
        static_cast<std::remove_pointer_t<decltype(field)>>(std::move(*value));
    return DecodeStatus();
  };
}

auto Integer(int64_t min = kInt64Min, int64_t max = kInt64Max) {
  return [min, max](const YAML::Node& n) { return DecodeInteger(n, min, max); };
}

struct KnownKey {
  std::string key;  // as documented, e.g. "server.leaseDuration"
  FieldDecoder decode;
};

// Every field of the record with its key.
const std::vector<KnownKey>& KnownKeys() {
  using C = Configuration;
  static const std::vector<KnownKey> keys = {
      {"server.port",
       Field(Integer(0, 65535), [](C& c) { return &c.Server.Port; })},
      {"server.leaseDuration",
       Field(Integer(), [](C& c) { return &c.Server.LeaseDuration; })},
      {"server.maxOfflineLeaseDuration",
       Field(Integer(),
             [](C& c) { return &c.Server.MaxOfflineLeaseDuration; })},
      {"server.leaseDurationGracePeriod",
       Field(Integer(),
             [](C& c) { return &c.Server.LeaseDurationGracePeriod; })},
      {"server.enableIpv6",
       Field(DecodeBool, [](C& c) { return &c.Server.EnableIpv6; })},
      {"server.blockedIps",
       Field(DecodeStringList, [](C& c) { return &c.Server.BlockedIps; })},
      {"auth.apiKey", Field(DecodeString, [](C& c) { return &c.Auth.ApiKey; })},
      {"auth.admins", [](const YAML::Node& n,
                         C& c) { return DecodeAdmins(n, c.Auth.Admins); }},
      {"logging.logLevel",
       Field(Integer(), [](C& c) { return &c.Logging.LogLevel; })},
      {"logging.console.enabled",
       Field(DecodeBool, [](C& c) { return &c.Logging.Console.Enabled; })},
      {"logging.console.noColor",
       Field(DecodeBool, [](C& c) { return &c.Logging.Console.NoColor; })},
      {"logging.file.enabled",
       Field(DecodeBool, [](C& c) { return &c.Logging.File.Enabled; })},
      {"logging.file.directory",
       Field(DecodeString, [](C& c) { return &c.Logging.File.Directory; })},
      {"logging.file.maxBackups",
       Field(Integer(), [](C& c) { return &c.Logging.File.MaxBackups; })},
      {"logging.file.maxSize",
       Field(Integer(), [](C& c) { return &c.Logging.File.MaxSize; })},
      {"ssl.enabled", Field(DecodeBool, [](C& c) { return &c.Ssl.Enabled; })},
      {"ssl.certificateFilePath",
       Field(DecodeString, [](C& c) { return &c.Ssl.CertificateFilePath; })},
      {"ssl.certificateKeyFilePath",
       Field(DecodeString, [](C& c) { return &c.Ssl.CertificateKeyFilePath; })},
      {"proxy.trustedProxies",
       Field(DecodeStringList, [](C& c) { return &c.Proxy.TrustedProxies; })},
  };
  return keys;
}

// `key` is in lower case.
const KnownKey* FindKnownKey(const std::string& key) {
  for (const KnownKey& known : KnownKeys()) {
    if (Lower(known.key) == key) return &known;
  }
  return nullptr;
}

bool IsRecordKey(const std::string& key) {
  static const std::set<std::string> records = {
      "server",       "auth", "logging", "logging.console",
      "logging.file", "ssl",  "proxy"};
  return records.count(key) > 0;
}

// Walks the maps of the known records (keys matched without regard to case,
// nested maps giving dotted keys, unknown keys skipped) and decodes each
// known value once.
class Decoder {
 public:
  explicit Decoder(Configuration& config) : config_(config) {}

  DecodeStatus Walk(const YAML::Node& map, const std::string& prefix) {
    KeySet keys;
    for (const auto& entry : map) {
      if (!entry.first.IsScalar()) continue;  // matches no field
      if (DecodeStatus s = keys.Add(entry.first); !s) return s;
      std::string key = Lower(entry.first.Scalar());
      if (!prefix.empty()) key = prefix + "." + key;
      if (DecodeStatus s = Entry(key, entry.second); !s) return s;
    }
    return {};
  }

 private:
  DecodeStatus Entry(const std::string& key, const YAML::Node& value) {
    if (const KnownKey* known = FindKnownKey(key)) {
      DecodeStatus s =
          decoded_.insert(key).second
              ? Decode(*known, value)
              : BadValue("given more than once (keys ignore case)");
      if (!s && !s.error().syntax) s.error().text = known->key + s.error().text;
      return s;
    }
    if (!IsRecordKey(key) || value.IsNull()) return {};
    if (!value.IsMap())
      return DecodeError{false, key + ": expected a map of keys"};
    return Walk(value, key);
  }

  DecodeStatus Decode(const KnownKey& known, const YAML::Node& value) {
    if (value.IsNull()) return {};  // keeps its default
    return known.decode(value, config_);
  }

  Configuration& config_;
  std::set<std::string> decoded_;
};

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
  const ReaderState& state = State();
  std::optional<fs::path> path = FindConfigFile(state);
  Result<YAML::Node> root = Error{NotFoundText(state)};
  if (path) {
    Result<std::string> text = ReadWholeFile(*path);
    root = text ? ParseYaml(*text) : Result<YAML::Node>(text.error());
  }
  if (!root) {
    return Fail(models::errors::UnableToOpenConfigFile(),
                "ERR Unable to open config file!", root.error().message);
  }
  Configuration config;
  DecodeStatus decoded;
  try {
    if (root->IsMap()) decoded = Decoder(config).Walk(*root, "");
  } catch (const std::exception& e) {
    decoded = DecodeError{false, e.what()};
  }
  if (!decoded && decoded.error().syntax) {
    return Fail(models::errors::UnableToOpenConfigFile(),
                "ERR Unable to open config file!",
                "While parsing config: " + decoded.error().text);
  }
  if (!decoded) {
    return Fail(models::errors::InvalidConfigFile(), "ERR Invalid config file!",
                decoded.error().text);
  }
  MutableConfig() = std::move(config);
  return {};
}

// Raises or lowers a value to its bound with the warning line.
void Clamp(int64_t& value, bool below, int64_t bound, std::string_view line) {
  if (below ? value < bound : value > bound) {
    value = bound;
    logger::PlainLogLine(line);
  }
}

void ClampDurations(ServerConfig& server) {
  Clamp(server.LeaseDuration, true, 30,
        "WRN Minimum allowed value for 'server.leaseDuration' is 30 seconds. "
        "Default set to 30 seconds.");
  Clamp(server.LeaseDurationGracePeriod, true, 15,
        "WRN Minimum allowed value for 'server.leaseDurationGracePeriod' is 15 "
        "seconds. Default set to 15 seconds.");
  Clamp(server.LeaseDurationGracePeriod, false, 60,
        "WRN Maximum allowed value for 'server.leaseDurationGracePeriod' is 60 "
        "seconds. Default set to 60 seconds.");
  Clamp(server.MaxOfflineLeaseDuration, true, 30,
        "WRN Maximum offline lease duration cannot be less than 30. Default "
        "set to 30.");
}

}  // namespace

void setConfigFileDefaults() {
  State() = DefaultState();
  MutableConfig() = Configuration{};
}

Status<Error> SetConfigFilePath(std::string_view path) {
  Result<fs::path> absolute = MakeAbsolute(path);
  if (!absolute) return absolute.error();
  std::string file = FromPath(absolute->filename());
  size_t dot = file.rfind('.');
  std::string name = dot == std::string::npos ? file : file.substr(0, dot);
  ReaderState& state = State();
  if (!name.empty()) state.name = name;
  AddSearchDirectory(state, FromPath(absolute->parent_path()));
  state.config_file_path = FromPath(*absolute);
  return {};
}

Status<models::CorvaneError> ReadConfigFile() {
  if (auto loaded = LoadConfigFile(); !loaded) return loaded;
  Configuration& config = MutableConfig();
  if (config.Ssl.Enabled && config.Ssl.CertificateFilePath.empty()) {
    return Fail(models::errors::SslCertificatePathMissing(),
                "ERR SSL certificate file path is missing!", "");
  }
  if (config.Ssl.Enabled && config.Ssl.CertificateKeyFilePath.empty()) {
    return Fail(models::errors::SslCertificateKeyPathMissing(),
                "ERR SSL certificate key file path is missing!", "");
  }
  ClampDurations(config.Server);
  if (!ValidateTrustedProxies(config.Proxy.TrustedProxies)) {
    return Fail(models::errors::InvalidProxyFormat(),
                "ERR Invalid proxy format! Please ensure all entries are valid "
                "IP addresses.",
                "");
  }
  return {};
}

const std::string& ConfigFilePath() { return State().config_file_path; }

std::string GetExecutableDirectory() {
  if (const auto& directory = ExecutableDirectoryOverride()) return *directory;
  return FromPath(platform::ExecutablePath().parent_path());
}

std::string GetConfigFileDirectory() {
  return FromPath(ToPath(ConfigFilePath()).parent_path());
}

std::string ResolveSslCertificatePath(std::string_view path) {
  if (path.empty()) return "";
  fs::path given = ToPath(path);
  if (given.is_absolute()) return std::string(path);
  return FromPath(
      (ToPath(GetExecutableDirectory()) / given).lexically_normal());
}

void SetExecutableDirectoryForTesting(std::string directory) {
  if (directory.empty()) {
    ExecutableDirectoryOverride().reset();
  } else {
    ExecutableDirectoryOverride() = std::move(directory);
  }
}

}  // namespace corvane::config
