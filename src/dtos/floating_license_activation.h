// The lease response that clients receive for a take or a renew.
#ifndef CORVANE_DTOS_FLOATING_LICENSE_ACTIVATION_H_
#define CORVANE_DTOS_FLOATING_LICENSE_ACTIVATION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dtos/floating_license.h"

namespace corvane::dtos {

// Fingerprint is empty for an online lease; LeaseDuration is the configured
// lease length, also for offline leases; Metadata is absent (JSON null) when
// the lease has none.
struct FloatingLicenseActivation {
  std::string Id;
  std::string Fingerprint;
  int64_t LeaseDuration = 0;
  bool Offline = false;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t ExpiresAt = 0;
  std::optional<std::vector<::corvane::dtos::Metadata>> Metadata;

  bool operator==(const FloatingLicenseActivation&) const = default;
};

}  // namespace corvane::dtos

#endif  // CORVANE_DTOS_FLOATING_LICENSE_ACTIVATION_H_
