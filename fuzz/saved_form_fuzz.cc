// Fuzz target: the reader and writer of the saved lease list's text
// (SavedFormReader, DecodeFloatingLicenses, EncodeFloatingLicenses). Input:
// the text of floating_licenses.json.
//
// Checks: the streaming reader gives the same answer fed whole and fed in
// small pieces (keys and strings then arrive in parts); what decodes,
// encodes and decodes again to the same records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "models/floating_license.h"
#include "services/persistence/saved_form.h"

namespace {

using namespace corvane;
using models::FloatingLicense;

// Feeds the text in pieces of 1, 2, ... 13 bytes, over and over.
Result<std::vector<FloatingLicense>> DecodeInPieces(std::string_view text) {
  std::vector<FloatingLicense> out;
  persistence::SavedFormReader reader(
      [&out](FloatingLicense&& r) { out.push_back(std::move(r)); });
  for (size_t piece = 1; !text.empty(); piece = piece % 13 + 1) {
    const size_t n = std::min(piece, text.size());
    if (Status<> s = reader.Write(text.substr(0, n)); !s.ok()) return s.error();
    text.remove_prefix(n);
  }
  if (Status<> s = reader.Finish(); !s.ok()) return s.error();
  return out;
}

void CheckDecoding(std::string_view text,
                   const Result<std::vector<FloatingLicense>>& whole) {
  Result<std::vector<FloatingLicense>> pieces = DecodeInPieces(text);
  FUZZ_CHECK(pieces.ok() == whole.ok(), "pieces and whole agree");
  if (!whole.ok()) return;
  FUZZ_CHECK(*pieces == *whole, "pieces and whole give the same records");
  auto again = persistence::DecodeFloatingLicenses(
      persistence::EncodeFloatingLicenses(*whole));
  FUZZ_CHECK(again.ok() && *again == *whole, "encode, decode: same records");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckDecoding(text, persistence::DecodeFloatingLicenses(text));
  return 0;
}
