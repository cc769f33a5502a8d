// The lease record and its expiry rule.
#ifndef CORVANE_MODELS_FLOATING_LICENSE_H_
#define CORVANE_MODELS_FLOATING_LICENSE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::models {

struct Metadata {
  std::string Key;
  std::string Value;
  bool operator==(const Metadata&) const = default;
};

struct FloatingLicense {
  std::string Id;
  std::string Ip;
  std::string Os;
  std::string OsVersion;
  std::string UserHash;
  std::string Hostname;
  std::string Fingerprint;
  bool Offline = false;
  std::string ClientVersion;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t ExpiresAt = 0;
  std::vector<::corvane::models::Metadata> Metadata;
  bool IsValid = false;
  // The name of the seat pool the lease holds a seat of (see seat_pool.h);
  // a name that is not listed means the default pool.
  std::string Pool = {};

  // Expired once ExpiresAt plus the grace period lies before `now`.
  bool IsExpired(int64_t now) const;
  // Same, against the process clock.
  bool IsExpired() const;

  bool operator==(const FloatingLicense&) const = default;
};

// Seconds a lease stays alive after ExpiresAt. Set once at start-up, before
// any lease is restored or served; 15 until then.
int64_t GracePeriod();
void SetGracePeriod(int64_t seconds);

}  // namespace corvane::models

#endif  // CORVANE_MODELS_FLOATING_LICENSE_H_
