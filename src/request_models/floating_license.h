// The lease request record, decoded from the JSON body of a take or renew.
#ifndef CORVANE_REQUEST_MODELS_FLOATING_LICENSE_H_
#define CORVANE_REQUEST_MODELS_FLOATING_LICENSE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "models/floating_license.h"

namespace corvane::request_models {

using Metadata = models::Metadata;

// Bounds on one request, far above what a client sends, so that a body can
// hold the server's memory and the lease table's lock only for so long.
// Sizes count the bytes of the decoded UTF-8 text.
// Each text: the six text members and each metadata key and value.
inline constexpr size_t kMaxTextBytes = 1024;
inline constexpr size_t kMaxMetadataEntries = 256;
// All metadata keys and values of the request together.
inline constexpr size_t kMaxMetadataBytes = 64 * 1024;

struct FloatingLicense {
  std::string Os;
  std::string OsVersion;
  std::string UserHash;
  std::string Hostname;
  std::string Fingerprint;
  int64_t LeaseDuration = 0;  // seconds; used only for a new offline lease
  bool Offline = false;
  std::string ClientVersion;
  std::vector<::corvane::request_models::Metadata> Metadata;

  bool operator==(const FloatingLicense&) const = default;
};

// Decodes a request body. Member names match without regard to ASCII letter
// case; unknown members are ignored; a missing member or null leaves the
// zero value. Fails (never throws) on anything that is not one JSON object of
// this record: invalid JSON or UTF-8, a member of another JSON type, a
// "leaseDuration" that is not an integer literal within int64, or a
// "metadata" element that is not an object with string "key" and "value".
// Of members whose names repeat exactly, the last value counts (in the place
// of the first). Also fails on a request beyond the bounds above, found while
// reading: an oversized body is never built.
Result<FloatingLicense> DecodeFloatingLicenseRequest(std::string_view body);

}  // namespace corvane::request_models

#endif  // CORVANE_REQUEST_MODELS_FLOATING_LICENSE_H_
