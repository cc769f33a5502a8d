// Runs another executable of the installation and waits for it.
#ifndef CORVANE_ADMIN_PROCESS_H_
#define CORVANE_ADMIN_PROCESS_H_

#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::admin {

// Runs `name` from the directory of `self` (this program's argv[0]) with the
// arguments, each passed as one argument (no shell), sharing this process's
// standard output and error; answers its exit code.
Result<int> RunSibling(const std::string& self, const std::string& name,
                       const std::vector<std::string>& args);

// The directory part of `path` with its separator ("" when there is none).
std::string DirectoryOf(const std::string& path);

}  // namespace corvane::admin

#endif  // CORVANE_ADMIN_PROCESS_H_
