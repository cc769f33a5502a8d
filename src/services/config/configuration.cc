// Storage of the process-wide configuration record; its defaults come from
// the key table.
#include "services/config/configuration.h"

#include "services/config/config_keys.h"

namespace corvane::config {

// The members are value-initialised first, so a field that no row covers
// is zero rather than indeterminate.
Configuration::Configuration()
    : Server(), Auth(), Logging(), Ssl(), Proxy(), Persistence(), Seats() {
  SetDefaults(*this);
}

Configuration& MutableConfig() {
  static Configuration config;
  return config;
}

}  // namespace corvane::config
