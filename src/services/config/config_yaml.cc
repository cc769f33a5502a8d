// The YAML side of the configuration reader: parsing with yaml-cpp, the
// strict checks for texts yaml-cpp lets through although they are not YAML,
// and the loose case-insensitive decoding of the nodes into the record
// through the key table.
#include "services/config/config_yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/clock.h"
#include "common/ip_text.h"
#include "common/utc_time.h"
#include "services/config/config_keys.h"
#include "services/config/config_text.h"

namespace corvane::config {
namespace {

constexpr size_t kNone = std::string_view::npos;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string MarkText(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1) + ": ";
}

// yaml-cpp 0.7 takes some texts that are not YAML: a quoted scalar still
// open at the end of the text (it runs to the end), a block node indented
// with a tab, a "#" straight after a closing quote or bracket (dropped as a
// comment), a directive without "---", and text back left of the top-level
// node (taken as a second document, which Load drops unread). These checks
// refuse them as syntax errors, looking at the text where each node's mark
// points. Marks count bytes after a byte order mark.
class StrictChecks {
 public:
  explicit StrictChecks(std::string_view text) : text_(text) {}

  std::optional<std::string> Documents(
      const std::vector<YAML::Node>& documents) {
    if (std::optional<size_t> at = DirectiveWithoutDocumentStart(text_)) {
      return Fault(*at, "a directive must be followed by \"---\"");
    }
    for (size_t i = 1; i < documents.size(); ++i) {
      const YAML::Mark from = documents[i - 1].Mark();
      const YAML::Mark to = documents[i].Mark();
      if (from.is_null() || to.is_null()) continue;
      if (!DocumentMarkerIn(text_, static_cast<size_t>(from.pos),
                            static_cast<size_t>(to.pos))) {
        return MarkText(to) + "a new document must start with \"---\"";
      }
    }
    for (const YAML::Node& document : documents) {
      if (auto fault = Visit(document, kNone, false)) return fault;
    }
    for (const YAML::Node& document : documents) {
      if (auto fault = DirectiveInside(document)) return fault;
    }
    return std::nullopt;
  }

 private:
  // `parent_indent`: the spaces that start the parent collection's line
  // (kNone for the root), which a child on a line of its own must pass
  // before any tab.
  std::optional<std::string> Visit(const YAML::Node& node, size_t parent_indent,
                                   bool in_flow) {
    if (!node.IsDefined() || node.IsNull() || node.Mark().is_null()) {
      return std::nullopt;
    }
    const size_t start = static_cast<size_t>(node.Mark().pos);
    if (start >= text_.size()) return std::nullopt;
    // An alias gives its anchor's node again, which was looked at already
    // (and may hold itself).
    if (!node.IsScalar() && !collections_.insert({start, node.Type()}).second) {
      return std::nullopt;
    }
    const size_t content = NodeContentStart(text_, start);
    if (!in_flow && parent_indent != kNone) {
      if (auto fault = TabIndented(start, parent_indent)) return fault;
      if (auto fault = TabIndented(content, parent_indent)) return fault;
    }
    const char first = content < text_.size() ? text_[content] : '\0';
    if (node.IsScalar()) {
      if ((first != '"' && first != '\'') || quoted_.count(content) > 0) {
        return std::nullopt;
      }
      size_t end = QuotedScalarEnd(text_, content);
      if (end == kNone) {
        return Fault(text_.size(), YAML::ErrorMsg::EOF_IN_SCALAR);
      }
      quoted_[content] = end;
      return CommentAfter(end);
    }
    if (auto fault = Children(node, start, in_flow)) return fault;
    // One scan of the outermost flow collection covers those inside it.
    if (in_flow || node.Style() != YAML::EmitterStyle::Flow ||
        (first != '[' && first != '{')) {
      return std::nullopt;
    }
    size_t comment = CommentAfterFlowEnd(text_, content, quoted_);
    return comment == kNone ? std::nullopt : CommentAfter(comment);
  }

  std::optional<std::string> Children(const YAML::Node& node, size_t start,
                                      bool in_flow) {
    bool flow = in_flow || node.Style() == YAML::EmitterStyle::Flow;
    std::vector<YAML::Node> children;
    if (node.IsMap()) {
      for (const auto& entry : node) {
        children.push_back(entry.first);
        children.push_back(entry.second);
      }
    } else {
      for (const YAML::Node& item : node) children.push_back(item);
    }
    // The first entry's line can start with fewer spaces than the line of
    // the collection's tag or anchor. Inside a flow it does not matter.
    size_t indent = flow ? 0 : LineIndent(text_, start);
    for (size_t i = 0; !flow && i < children.size(); ++i) {
      const YAML::Node& child = children[i];
      if (child.IsNull() || child.Mark().is_null()) continue;
      size_t at = static_cast<size_t>(child.Mark().pos);
      if (at < text_.size()) indent = std::min(indent, LineIndent(text_, at));
      break;
    }
    for (const YAML::Node& child : children) {
      if (auto fault = Visit(child, indent, flow)) return fault;
    }
    return std::nullopt;
  }

  // A node that starts its line must be indented past its parent with
  // spaces; a tab may only follow them.
  std::optional<std::string> TabIndented(size_t at, size_t parent_indent) {
    if (at >= text_.size() || !FirstOnLine(text_, at)) return std::nullopt;
    size_t tab = IndentationTab(text_, at);
    if (tab == kNone || LineIndent(text_, at) > parent_indent) {
      return std::nullopt;
    }
    return Fault(tab, YAML::ErrorMsg::TAB_IN_INDENTATION);
  }

  // yaml-cpp reads a "%" that starts a line outside a scalar as a directive
  // and ends the document there. Under a block collection (indented at
  // least as far as column 0) such a line can only be text of a quoted
  // scalar; scalars and flow collections at the top may hold it.
  std::optional<std::string> DirectiveInside(const YAML::Node& document) {
    if (!document.IsMap() && !document.IsSequence()) return std::nullopt;
    if (document.Style() == YAML::EmitterStyle::Flow) return std::nullopt;
    size_t from = static_cast<size_t>(document.Mark().pos);
    for (size_t at = text_.find("\n%", from); at != kNone;
         at = text_.find("\n%", at + 1)) {
      if (DocumentMarkerIn(text_, from, at + 1)) break;  // a later document
      if (!InQuotedScalar(at + 1)) {
        return Fault(at + 1, "a directive must come before the document");
      }
      from = at + 1;
    }
    return std::nullopt;
  }

  bool InQuotedScalar(size_t offset) const {
    auto after = quoted_.upper_bound(offset);
    return after != quoted_.begin() && std::prev(after)->second > offset;
  }

  // A comment starts only after a blank.
  std::optional<std::string> CommentAfter(size_t end) {
    if (end >= text_.size() || text_[end] != '#') return std::nullopt;
    return Fault(end, "a comment must follow a blank");
  }

  std::string Fault(size_t offset, std::string_view what) {
    return Position(text_, offset) + ": " + std::string(what);
  }

  std::string_view text_;
  std::set<std::pair<size_t, YAML::NodeType::value>> collections_;
  std::map<size_t, size_t> quoted_;  // start of a quoted scalar to its end
};

// Takes the parser's events and keeps none: a pass that only counts
// documents.
class IgnoredEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// yaml-cpp can report documents for ever without reading on (found by
// fuzzing: a tag, then a run of anchors), and its LoadAll then never
// returns. A text of n bytes holds at most n + 1 documents, so more means
// the parser is stuck: such a text is not YAML it can read.
std::optional<std::string> EndlessDocuments(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  IgnoredEvents events;
  size_t documents = 0;
  while (parser.HandleNextDocument(events)) {
    if (++documents > text.size() + 1) {
      return "the text does not end as a series of documents";
    }
  }
  return std::nullopt;
}

Result<YAML::Node> ParseYaml(const std::string& text) {
  const std::string kParse = "While parsing config: ";
  if (std::optional<std::string> fault = CheckEncoding(text)) {
    return Error{kParse + *fault};
  }
  std::string_view body = text;
  if (body.substr(0, kBom.size()) == kBom) body.remove_prefix(kBom.size());
  try {
    if (std::optional<std::string> fault = EndlessDocuments(text)) {
      return Error{kParse + *fault};
    }
    // Every document is parsed so that a later one cannot hide a fault;
    // the first is the configuration.
    std::vector<YAML::Node> documents = YAML::LoadAll(text);
    if (auto fault = StrictChecks(body).Documents(documents)) {
      return Error{kParse + *fault};
    }
    YAML::Node root = documents.empty() ? YAML::Node() : documents.front();
    if (!root.IsNull() && !root.IsMap()) {
      return Error{kParse + MarkText(root.Mark()) +
                   "the top level must be a map of keys"};
    }
    return root;
  } catch (const YAML::Exception& e) {
    return Error{kParse + MarkText(e.mark) + e.msg};
  } catch (const std::exception& e) {
    return Error{kParse + e.what()};
  }
}

// --- Decoding -------------------------------------------------------------

// A value converted loosely to a field's type; the error says why not.
template <typename T>
using Decoded = Result<T>;

std::string Shown(const YAML::Node& node) {
  std::string text = node.Scalar();
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return Quote(text);
}

// Decimal digits with an optional sign, as written or quoted; no fractions,
// no other bases (a leading zero is still decimal).
Decoded<int64_t> DecodeInteger(const YAML::Node& node, Bounds bounds) {
  const auto [min, max] = bounds;
  bool bounded = min != Bounds().min || max != Bounds().max;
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
    std::string text = ascii::ToLower(node.Scalar());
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

// A decoding failure. The text of a bad value starts after its key
// ("[0].username: ..." or ": ...").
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
    std::string name = ascii::ToLower(entry.first.Scalar());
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

// A list of maps, each decoded by `decode_one(node, item)`; one map alone
// counts as a one-entry list, an empty text as an empty list. A fault in an
// entry is prefixed with its index.
template <typename T, typename DecodeOne>
DecodeStatus DecodeMapList(const YAML::Node& node, std::vector<T>& items,
                           DecodeOne decode_one) {
  if (node.IsScalar() && Trim(node.Scalar()).empty()) {
    items.clear();
    return {};
  }
  if (!node.IsSequence() && !node.IsMap()) {
    return BadValue("expected a list of maps");
  }
  std::vector<T> decoded;
  auto add = [&](const YAML::Node& item) -> DecodeStatus {
    std::string index = "[" + std::to_string(decoded.size()) + "]";
    decoded.emplace_back();
    DecodeStatus s = decode_one(item, decoded.back());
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
  items = std::move(decoded);
  return {};
}

// --- Pool rules and policy groups ------------------------------------------

// The rule members as the documentation writes them, for fault lines.
std::string_view RuleName(std::string_view member) {
  if (member == "maxperuser") return "maxPerUser";
  if (member == "validfrom") return "validFrom";
  if (member == "validuntil") return "validUntil";
  if (member == "maxleaseduration") return "maxLeaseDuration";
  return member;
}

bool IsPoolRule(std::string_view member) {
  return member == "include" || member == "exclude" || member == "reserve" ||
         member == "max" || member == "maxperuser" || member == "offline" ||
         member == "validfrom" || member == "validuntil";
}

DecodeStatus CountFault(const YAML::Node& value) {
  if (value.IsScalar()) {
    return BadValue("expected a whole number 0 or more, got " + Shown(value));
  }
  return BadValue("expected a whole number 0 or more");
}

Decoded<int64_t> DecodeCount(const YAML::Node& value) {
  Decoded<int64_t> n = DecodeInteger(value, Bounds{});
  if (!n || *n < 0) return Error{""};
  return n;
}

// Group names in a rule: texts, none empty.
DecodeStatus DecodeGroupNames(const YAML::Node& value,
                              std::vector<std::string>& names) {
  Decoded<std::vector<std::string>> list = DecodeStringList(value);
  if (!list) return BadValue(list.error().message);
  for (size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].empty()) {
      return DecodeError{false,
                         "[" + std::to_string(i) + "]: expected a group name"};
    }
  }
  names = std::move(*list);
  return {};
}

// A map whose `known` members (lower case) are each decoded by `decode`;
// others are skipped, as everywhere.
template <typename DecodeMember>
DecodeStatus DecodeSmallMap(const YAML::Node& node,
                            std::initializer_list<std::string_view> known,
                            DecodeMember decode) {
  if (!node.IsMap()) return BadValue("expected a map");
  KeySet keys;
  std::set<std::string> members;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    if (DecodeStatus s = keys.Add(entry.first); !s) return s;
    std::string member = ascii::ToLower(entry.first.Scalar());
    if (std::find(known.begin(), known.end(), member) == known.end()) continue;
    if (!members.insert(member).second) {
      return DecodeError{
          false, "." + member + ": given more than once (keys ignore case)"};
    }
    if (entry.second.IsNull()) continue;
    if (DecodeStatus s = decode(member, entry.second); !s) {
      if (!s.error().syntax) {
        s.error().text = "." + std::string(RuleName(member)) + s.error().text;
      }
      return s;
    }
  }
  return {};
}

// {group, seats}: a reservation or a maximum.
DecodeStatus DecodeGroupSeats(const YAML::Node& node, GroupSeats& rule) {
  bool counted = false;
  DecodeStatus s = DecodeSmallMap(
      node, {"group", "seats"},
      [&](const std::string& member, const YAML::Node& v) -> DecodeStatus {
        if (member == "group") {
          if (!v.IsScalar() || v.Scalar().empty()) {
            return BadValue("expected a group name");
          }
          rule.Group = v.Scalar();
          return {};
        }
        Decoded<int64_t> n = DecodeCount(v);
        if (!n) return CountFault(v);
        rule.Seats = *n;
        counted = true;
        return {};
      });
  if (!s) return s;
  if (rule.Group.empty()) return DecodeError{false, ".group: missing"};
  if (!counted) return DecodeError{false, ".seats: missing"};
  return s;
}

DecodeStatus DecodeOffline(const YAML::Node& node, SeatPool& pool) {
  return DecodeSmallMap(
      node, {"seats", "maxleaseduration"},
      [&](const std::string& member, const YAML::Node& v) -> DecodeStatus {
        Decoded<int64_t> n = DecodeCount(v);
        if (!n) return CountFault(v);
        (member == "seats" ? pool.OfflineSeats : pool.OfflineMaxLeaseDuration) =
            *n;
        return {};
      });
}

DecodeStatus DecodePoolRule(const std::string& member, const YAML::Node& value,
                            SeatPool& pool) {
  if (member == "include") return DecodeGroupNames(value, pool.Include);
  if (member == "exclude") return DecodeGroupNames(value, pool.Exclude);
  if (member == "reserve") {
    return DecodeMapList(value, pool.Reserve, DecodeGroupSeats);
  }
  if (member == "max") return DecodeMapList(value, pool.Max, DecodeGroupSeats);
  if (member == "maxperuser") {
    Decoded<int64_t> n = DecodeCount(value);
    if (!n) return CountFault(value);
    pool.MaxPerUser = *n;
    return {};
  }
  if (member == "offline") return DecodeOffline(value, pool);
  std::optional<int64_t> at;
  if (value.IsScalar()) at = utc_time::ParseRfc3339(value.Scalar());
  if (!at) return BadValue("expected an RFC 3339 date or date-time");
  (member == "validfrom" ? pool.ValidFrom : pool.ValidUntil) = *at;
  return {};
}

// Host globs: printable ASCII without spaces; "*" and "?" are the only
// wildcards, so brackets are refused rather than taken literally.
bool IsHostGlob(std::string_view glob) {
  if (glob.empty()) return false;
  for (char c : glob) {
    if (c <= ' ' || c > '~' || c == '[' || c == ']') return false;
  }
  return true;
}

// Checks each text of `items` with `valid`; a fault names its index.
DecodeStatus DecodeCheckedTexts(const YAML::Node& value,
                                std::vector<std::string>& items,
                                bool (*valid)(std::string_view),
                                std::string_view expected) {
  Decoded<std::vector<std::string>> list = DecodeStringList(value);
  if (!list) return BadValue(list.error().message);
  for (size_t i = 0; i < list->size(); ++i) {
    if (!valid((*list)[i])) {
      return DecodeError{false, "[" + std::to_string(i) + "]: expected " +
                                    std::string(expected)};
    }
  }
  items = std::move(*list);
  return {};
}

bool IsAddressPrefix(std::string_view text) {
  return ip_text::ParsePrefix(text).has_value();
}
bool IsUserHash(std::string_view text) { return !text.empty(); }

DecodeStatus DecodeMetadataMatch(const YAML::Node& node, MetadataMatch& m) {
  bool keyed = false;
  bool valued = false;
  DecodeStatus s = DecodeSmallMap(
      node, {"key", "value"},
      [&](const std::string& member, const YAML::Node& v) -> DecodeStatus {
        if (!v.IsScalar()) return BadValue("expected a text");
        (member == "key" ? m.Key : m.Value) = v.Scalar();
        (member == "key" ? keyed : valued) = true;
        return {};
      });
  if (!s) return s;
  if (!keyed) return DecodeError{false, ".key: missing"};
  if (!valued) return DecodeError{false, ".value: missing"};
  return s;
}

DecodeStatus DecodePolicyGroup(const YAML::Node& node, PolicyGroup& group,
                               std::set<std::string>& names) {
  DecodeStatus s = DecodeSmallMap(
      node, {"name", "hosts", "addresses", "users", "metadata"},
      [&](const std::string& member, const YAML::Node& v) -> DecodeStatus {
        if (member == "name") {
          if (!v.IsScalar() || v.Scalar().empty()) {
            return BadValue("expected a non-empty text");
          }
          group.Name = v.Scalar();
          return {};
        }
        if (member == "hosts") {
          return DecodeCheckedTexts(v, group.Hosts, IsHostGlob,
                                    "a host name glob");
        }
        if (member == "addresses") {
          return DecodeCheckedTexts(v, group.Addresses, IsAddressPrefix,
                                    "an IP address or CIDR prefix");
        }
        if (member == "users") {
          return DecodeCheckedTexts(v, group.Users, IsUserHash, "a userHash");
        }
        return DecodeMapList(v, group.Metadata, DecodeMetadataMatch);
      });
  if (!s) return s;
  if (group.Name.empty()) {
    return DecodeError{false, ".name: expected a non-empty text"};
  }
  if (!names.insert(group.Name).second) {
    return DecodeError{false, ".name: the name is listed twice"};
  }
  return s;
}

DecodeStatus DecodePolicyGroups(const YAML::Node& node,
                                std::vector<PolicyGroup>& groups) {
  std::set<std::string> names;
  return DecodeMapList(node, groups,
                       [&names](const YAML::Node& item, PolicyGroup& g) {
                         return DecodePolicyGroup(item, g, names);
                       });
}

// The checks across keys, once the whole file is decoded: every group a
// rule names is listed, and the reservations fit in the seats.
DecodeStatus CheckPoolRules(const Configuration& config) {
  std::set<std::string> groups;
  for (const PolicyGroup& g : config.Policy.Groups) groups.insert(g.Name);
  for (size_t i = 0; i < config.Seats.Pools.size(); ++i) {
    const SeatPool& pool = config.Seats.Pools[i];
    const std::string at = "seats.pools[" + std::to_string(i) + "].";
    auto unknown = [&](std::string_view member, size_t j) {
      return DecodeError{false, at + std::string(member) + "[" +
                                    std::to_string(j) +
                                    "]: names no group of policy.groups"};
    };
    for (auto [member, names] :
         {std::pair{"include", &pool.Include}, {"exclude", &pool.Exclude}}) {
      for (size_t j = 0; j < names->size(); ++j) {
        if (!groups.count((*names)[j])) return unknown(member, j);
      }
    }
    int64_t reserved = 0;
    for (auto [member, rules] :
         {std::pair{"reserve", &pool.Reserve}, {"max", &pool.Max}}) {
      for (size_t j = 0; j < rules->size(); ++j) {
        if (!groups.count((*rules)[j].Group)) return unknown(member, j);
        if (rules == &pool.Reserve) {
          reserved = clock::SaturatingAdd(reserved, (*rules)[j].Seats);
        }
      }
    }
    // A lease keeps its maxima as the bits of one word.
    if (pool.Max.size() > 64) {
      return DecodeError{false, at + "max: expected at most 64 maxima"};
    }
    if (pool.Reserve.size() > 32767) {
      return DecodeError{false,
                         at + "reserve: expected at most 32767 reservations"};
    }
    if (reserved > pool.Seats) {
      return DecodeError{false, at + "reserve: the reservations add up to " +
                                    std::to_string(reserved) +
                                    ", more than the pool's " +
                                    std::to_string(pool.Seats) + " seats"};
    }
  }
  return {};
}

constexpr size_t kMaxSeatPools = 65535;

// One listed pool. A member given twice under different cases is refused
// rather than one of them picked: a silent second `seats` would change a
// limit. Names pick pools byte for byte, so `names` (those listed before)
// compares them so too. A fault never shows the name itself.
DecodeStatus DecodeSeatPool(const YAML::Node& node, SeatPool& pool,
                            std::set<std::string>& names) {
  if (!node.IsMap()) return BadValue("expected a map");
  auto fault = [](std::string_view member, std::string_view what) {
    return DecodeError{false,
                       "." + std::string(member) + ": " + std::string(what)};
  };
  constexpr std::string_view kNameExpected = "expected a non-empty text";
  KeySet keys;
  std::set<std::string> members;
  bool named = false;
  bool counted = false;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    if (DecodeStatus s = keys.Add(entry.first); !s) return s;
    std::string member = ascii::ToLower(entry.first.Scalar());
    if (member != "name" && member != "seats" && !IsPoolRule(member)) {
      continue;
    }
    if (!members.insert(member).second) {
      return fault(member, "given more than once (keys ignore case)");
    }
    const YAML::Node& value = entry.second;
    if (value.IsNull()) continue;  // as good as missing
    if (IsPoolRule(member)) {
      if (DecodeStatus s = DecodePoolRule(member, value, pool); !s) {
        s.error().text = "." + std::string(RuleName(member)) + s.error().text;
        return s;
      }
    } else if (member == "name") {
      if (!value.IsScalar() || value.Scalar().empty()) {
        return fault(member, kNameExpected);
      }
      pool.Name = value.Scalar();
      named = true;
    } else {
      Decoded<int64_t> seats = DecodeInteger(value, Bounds{});
      if (!seats || *seats < 0) {
        return fault(member, "expected a whole number 0 or more");
      }
      pool.Seats = *seats;
      counted = true;
    }
  }
  if (!named) return fault("name", kNameExpected);
  if (!counted) return fault("seats", "missing");
  if (!names.insert(pool.Name).second) {
    return fault("name", "the name is listed twice");
  }
  if (pool.ValidFrom && pool.ValidUntil && *pool.ValidFrom > *pool.ValidUntil) {
    return fault("validFrom", "expected a time before validUntil");
  }
  return {};
}

DecodeStatus DecodeAdmins(const YAML::Node& node, std::vector<Admin>& admins) {
  return DecodeMapList(node, admins, DecodeAdmin);
}

DecodeStatus DecodeSeatPools(const YAML::Node& node,
                             std::vector<SeatPool>& pools) {
  std::set<std::string> names;
  DecodeStatus s =
      DecodeMapList(node, pools, [&names](const YAML::Node& item, SeatPool& p) {
        return DecodeSeatPool(item, p, names);
      });
  // A lease keeps its pool as a 16-bit index.
  if (s && pools.size() > kMaxSeatPools) {
    return BadValue("expected at most " + std::to_string(kMaxSeatPools) +
                    " pools");
  }
  return s;
}

// The conversion that the kind of field calls for.
template <typename T>
auto DecodeAs(const YAML::Node& node, Bounds bounds) {
  if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(node);
  } else if constexpr (std::is_integral_v<T>) {
    return DecodeInteger(node, bounds);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(node);
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>);
    return DecodeStringList(node);
  }
}

// Decodes `node` into the field of `key`.
DecodeStatus DecodeKey(const Key& key, const YAML::Node& node,
                       Configuration& config) {
  return std::visit(
      [&](auto* field) -> DecodeStatus {
        using T = std::remove_pointer_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::vector<Admin>>) {
          return DecodeAdmins(node, *field);
        } else if constexpr (std::is_same_v<T, std::vector<SeatPool>>) {
          return DecodeSeatPools(node, *field);
        } else if constexpr (std::is_same_v<T, std::vector<PolicyGroup>>) {
          return DecodePolicyGroups(node, *field);
        } else {
          auto value = DecodeAs<T>(node, key.bounds);
          if (!value) return BadValue(value.error().message);
          *field = static_cast<T>(std::move(*value));
          return {};
        }
      },
      key.field(config));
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
      std::string key = ascii::ToLower(entry.first.Scalar());
      if (!prefix.empty()) key = prefix + "." + key;
      if (DecodeStatus s = Entry(key, entry.second); !s) return s;
    }
    return {};
  }

 private:
  DecodeStatus Entry(const std::string& key, const YAML::Node& value) {
    if (const Key* known = FindKey(key)) {
      DecodeStatus s =
          decoded_.insert(key).second
              ? Decode(*known, value)
              : BadValue("given more than once (keys ignore case)");
      if (!s && !s.error().syntax) {
        s.error().text = std::string(known->name) + s.error().text;
      }
      return s;
    }
    if (!IsRecordKey(key) || value.IsNull()) return {};
    if (!value.IsMap())
      return DecodeError{false, key + ": expected a map of keys"};
    return Walk(value, key);
  }

  DecodeStatus Decode(const Key& known, const YAML::Node& value) {
    if (value.IsNull()) return {};  // keeps its default
    return DecodeKey(known, value, config_);
  }

  Configuration& config_;
  std::set<std::string> decoded_;
};

}  // namespace

Status<DecodeError> DecodeConfigText(const std::string& text,
                                     Configuration& config) {
  Result<YAML::Node> root = ParseYaml(text);
  if (!root) return DecodeError{true, root.error().message};
  DecodeStatus decoded;
  try {
    if (root->IsMap()) decoded = Decoder(config).Walk(*root, "");
    if (decoded) decoded = CheckPoolRules(config);
  } catch (const std::exception& e) {
    decoded = DecodeError{false, e.what()};
  }
  if (!decoded && decoded.error().syntax) {
    decoded.error().text = "While parsing config: " + decoded.error().text;
  }
  return decoded;
}

}  // namespace corvane::config
