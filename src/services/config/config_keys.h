// The one table of configuration keys. A row gives a key's name, its field
// in the record, its default, the whole numbers it takes, the clamps that
// move it with a warning and the check that ends the read. The defaults
// (Configuration's constructor), the YAML decoder and ReadConfigFile's
// clamps and checks all walk this table, so a new key is one row.
#ifndef CORVANE_SERVICES_CONFIG_CONFIG_KEYS_H_
#define CORVANE_SERVICES_CONFIG_CONFIG_KEYS_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/corvane_error.h"
#include "services/config/configuration.h"

namespace corvane::config {

// Where a key's value lives; the kind of field also says how it is decoded
// (a whole number, true/false, a text, a list of texts, a list of admins,
// of seat pools or of policy groups).
using FieldRef =
    std::variant<uint16_t*, int64_t*, bool*, std::string*,
                 std::vector<std::string>*, std::vector<Admin>*,
                 std::vector<SeatPool>*, std::vector<PolicyGroup>*>;

// A whole number, a truth value or a text; lists always start empty.
using DefaultValue =
    std::variant<std::monostate, int64_t, bool, std::string_view>;

// The whole numbers a key takes; a value outside them is an invalid file.
struct Bounds {
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
};

// A value beyond `bound` is moved to it with a warning line, not refused.
struct Clamp {
  enum Direction { kRaise, kLower };
  Direction direction;  // kRaise: a value below the bound is raised to it
  int64_t bound;
  std::string_view warning;
};

// A rule on the decoded record; when it does not hold, the read ends with
// `error` after the plain-logger line `line`.
struct Check {
  // Requirements run before the clamps, value checks after them.
  enum Stage { kBeforeClamps, kAfterClamps };
  Stage stage;
  bool (*holds)(const Configuration&);
  models::CorvaneError (*error)();
  std::string_view line;
};

struct Key {
  std::string_view name;  // dotted, as documented: "server.leaseDuration"
  FieldRef (*field)(Configuration&);
  DefaultValue default_value;
  Bounds bounds;  // for whole numbers; never wider than the field holds
  std::vector<Clamp> clamps;
  std::optional<Check> check;
  // A change waits for the next restart (what the listener, the state
  // directory and the files opened at start-up are made from); the others
  // apply at a reload.
  bool at_restart = false;
};

// Every key. Clamps and checks run in row order.
const std::vector<Key>& Keys();

// The row named `name` without regard to ASCII case, or null.
const Key* FindKey(std::string_view name);

// True when `name` (lower case) is a map that holds keys, such as "server"
// or "logging.file": a proper prefix of a row's name.
bool IsRecordKey(std::string_view name);

// Sets every field that a row names to that row's default.
void SetDefaults(Configuration& config);

}  // namespace corvane::config

#endif  // CORVANE_SERVICES_CONFIG_CONFIG_KEYS_H_
