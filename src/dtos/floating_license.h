// The admin view of a lease and the metadata entry of the lease records that
// the API answers with.
#ifndef CORVANE_DTOS_FLOATING_LICENSE_H_
#define CORVANE_DTOS_FLOATING_LICENSE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::dtos {

// JSON: {"key", "value"}.
struct Metadata {
  std::string Key;
  std::string Value;

  bool operator==(const Metadata&) const = default;
};

// What administrators see of a lease: no UserHash, no Fingerprint.
// Metadata is absent (JSON null) when the lease has none.
struct FloatingLicense {
  std::string Id;
  std::string Ip;
  std::string Os;
  std::string OsVersion;
  std::string Hostname;
  bool Offline = false;
  std::string ClientVersion;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t ExpiresAt = 0;
  std::optional<std::vector<::corvane::dtos::Metadata>> Metadata;
  // The lease's seat pool; shown only while pools are listed.
  std::optional<std::string> Pool = std::nullopt;

  bool operator==(const FloatingLicense&) const = default;
};

}  // namespace corvane::dtos

#endif  // CORVANE_DTOS_FLOATING_LICENSE_H_
