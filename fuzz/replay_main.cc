// The entry point of a replay binary: runs a fuzz target once over every
// saved input, so that a build without libFuzzer (g++, ctest) checks the
// corpus and every crasher kept as a regression input.
//
//   <target>_replay PATH...   PATH is a file or a directory (read whole,
//                             recursively, in name order; names starting
//                             with "." are skipped). A missing PATH is
//                             reported and skipped: a target may have no
//                             regression inputs yet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool Hidden(const fs::path& path) {
  return path.filename().string().starts_with(".");
}

// The inputs under `root`, sorted so that runs are repeatable.
std::vector<fs::path> InputsUnder(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_regular_file(root, ec)) return {root};
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (Hidden(it->path())) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool RunOne(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << path.string() << "\n";
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so that a read past its end is
  // caught by AddressSanitizer as it would be under libFuzzer.
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  std::cerr << "running " << path.string() << " (" << data.size()
            << " bytes)\n";
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  int failures = 0;
  size_t total = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path root(argv[i]);
    std::error_code ec;
    if (!fs::exists(root, ec)) {
      std::cerr << "skipping " << root.string() << ": it does not exist\n";
      continue;
    }
    size_t count = 0;
    for (const fs::path& file : InputsUnder(root)) {
      failures += RunOne(file) ? 0 : 1;
      ++count;
    }
    std::cerr << "replayed " << count << " inputs from " << root.string()
              << "\n";
    total += count;
  }
  std::cerr << "replayed " << total << " inputs in all\n";
  return failures == 0 ? 0 : 1;
}
