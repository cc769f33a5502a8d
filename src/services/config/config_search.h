// The search for the configuration file: the name, the search directories
// in the order they were added and the candidate extensions.
#ifndef CORVANE_SERVICES_CONFIG_CONFIG_SEARCH_H_
#define CORVANE_SERVICES_CONFIG_CONFIG_SEARCH_H_

#include <filesystem>

#include "common/result.h"

namespace corvane::config {

// The first candidate that exists and is not a directory, or the error
// text "Config File "<name>" Not Found in "[<directories>]"".
Result<std::filesystem::path> FindConfigFile();

}  // namespace corvane::config

#endif  // CORVANE_SERVICES_CONFIG_CONFIG_SEARCH_H_
