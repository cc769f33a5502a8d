// Storage of the process-wide configuration record.
#include "services/config/configuration.h"

namespace corvane::config {

Configuration& MutableConfig() {
  static Configuration config;
  return config;
}

}  // namespace corvane::config
