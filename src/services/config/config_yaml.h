// The configuration text as YAML: parsing and decoding into the record
// through the key table. The header shows no yaml-cpp type; config_yaml.cc
// is the only user of yaml-cpp, and its exceptions stop there.
#ifndef CORVANE_SERVICES_CONFIG_CONFIG_YAML_H_
#define CORVANE_SERVICES_CONFIG_CONFIG_YAML_H_

#include <string>

#include "common/result.h"
#include "services/config/configuration.h"

namespace corvane::config {

// Why a text was not taken. `syntax`: it is not YAML, or a key is given
// twice in one map ("While parsing config: ..."), which makes the file
// unreadable; otherwise a value does not fit its key ("server.port: ...").
struct DecodeError {
  bool syntax = false;
  std::string text;
};

// Parses `text` and decodes every known key into `config`; unknown keys are
// skipped and absent ones keep what `config` holds.
Status<DecodeError> DecodeConfigText(const std::string& text,
                                     Configuration& config);

}  // namespace corvane::config

#endif  // CORVANE_SERVICES_CONFIG_CONFIG_YAML_H_
