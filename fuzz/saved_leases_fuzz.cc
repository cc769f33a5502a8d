// Fuzz target: the restore of the saved lease list at start-up,
// LeaseStore::RestoreFloatingLicenses. Input: the text of
// floating_licenses.json, written to a temporary directory. (The text
// itself is fuzzed faster by saved_form.)
//
// Checks: the restore puts exactly the live records of the text, as
// DecodeFloatingLicenses reads it, into a fresh table, offline ones first,
// each group in saved order; it leaves a good file in place and moves a bad
// one aside with nothing restored; afterwards the table's indexes find
// every restored lease by id and by key (duplicates included), and dropping
// each id once empties the table. The clock stands still at a fixed
// instant, so the seeds' leases are live.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/clock.h"
#include "fuzz_check.h"
#include "models/floating_license.h"
#include "repository/lease_table.h"
#include "services/persistence/lease_store.h"
#include "services/persistence/saved_form.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using models::FloatingLicense;

constexpr int64_t kNow = 1700000000;

fs::path& Directory() {
  static fs::path* dir = new fs::path;
  return *dir;
}

void RemoveDirectory() {
  std::error_code ec;
  fs::remove_all(Directory(), ec);
}

// The records a restore must put into the table, in table order.
std::vector<FloatingLicense> ExpectedRestore(
    const std::vector<FloatingLicense>& saved) {
  std::vector<FloatingLicense> out;
  for (bool offline : {true, false}) {
    for (const FloatingLicense& r : saved) {
      if (r.Offline == offline && r.IsValid && !r.IsExpired(kNow)) {
        out.push_back(r);
      }
    }
  }
  return out;
}

void CheckIndexes(repository::LeaseTable& table,
                  const std::vector<FloatingLicense>& restored) {
  for (const FloatingLicense& r : restored) {
    auto by_id = table.GetFloatingLicense(r.Id);
    FUZZ_CHECK(by_id && by_id->Id == r.Id, "found by id");
    auto by_key =
        table.GetFloatingLicenseByFingerprint(r.Fingerprint, r.Offline);
    FUZZ_CHECK(by_key && by_key->Fingerprint == r.Fingerprint &&
                   by_key->Offline == r.Offline,
               "found by key, same kind");
  }
  // A drop takes the first slot with the id, and a slot it has already
  // reset has the empty id too: a record saved without an id (only a
  // hand-made file holds one) is not dropped by it, so it stays.
  int64_t without_id = 0;
  for (const FloatingLicense& r : restored) {
    if (r.Id.empty()) {
      ++without_id;
      continue;
    }
    FUZZ_CHECK(table.DeleteFloatingLicense(r.Id), "dropped by id");
  }
  FUZZ_CHECK(table.GetFloatingLicensesCount() == without_id,
             "nothing left but the leases without an id");
}

void CheckRestore(std::string_view text,
                  const Result<std::vector<FloatingLicense>>& whole) {
  const fs::path file = Directory() / "floating_licenses.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good(), "the input is written");
  }
  repository::LeaseTable table;
  {
    persistence::LeaseStore store(table, file);
    store.RestoreFloatingLicenses();
    FUZZ_CHECK(store.Restored(), "restored flag set");
  }
  std::vector<FloatingLicense> got = table.GetFloatingLicenses();
  std::error_code ec;
  if (whole.ok()) {
    FUZZ_CHECK(got == ExpectedRestore(*whole), "the live records, in order");
    FUZZ_CHECK(fs::exists(file, ec), "a good file stays");
    CheckIndexes(table, got);
  } else {
    FUZZ_CHECK(got.empty(), "nothing restored from a bad file");
    FUZZ_CHECK(!fs::exists(file, ec), "a bad file is moved aside");
  }
  for (const auto& entry : fs::directory_iterator(Directory(), ec)) {
    fs::remove(entry.path(), ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Directory() =
      fs::temp_directory_path() /
      ("corvane-fuzz-saved-" + std::to_string(std::random_device{}()));
  fs::create_directories(Directory());
  std::atexit(RemoveDirectory);
  clock::SetForTesting(kNow);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRestore(text, persistence::DecodeFloatingLicenses(text));
  return 0;
}
