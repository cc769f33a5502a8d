// Path operations of the configuration reader that the public header does
// not offer. Paths travel as UTF-8 text (common/path_text.h).
#ifndef CORVANE_SERVICES_CONFIG_CONFIG_PATHS_H_
#define CORVANE_SERVICES_CONFIG_CONFIG_PATHS_H_

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace corvane::config {

// `text` made absolute and lexically clean, without a trailing separator.
// Fails for an empty path, a NUL byte or no working directory.
Result<std::filesystem::path> MakeAbsolute(std::string_view text);

}  // namespace corvane::config

#endif  // CORVANE_SERVICES_CONFIG_CONFIG_PATHS_H_
