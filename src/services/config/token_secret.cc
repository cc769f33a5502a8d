// Making of the access-token secret. Boost.UUID's generator throws when the
// OS has no entropy; that is caught here and returned as an error.
#include "services/config/token_secret.h"

#include <openssl/rand.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

#include "platform/platform.h"

namespace corvane::config {
namespace {

constexpr int kRandomBytes = 32;

std::string& Storage() {
  static std::string secret;
  return secret;
}

Result<std::string> RandomBytes() {
  std::string bytes(kRandomBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                 kRandomBytes) != 1) {
    return Error{"the OS random source failed"};
  }
  return bytes;
}

Result<std::string> RandomUuidText() {
  try {
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
  } catch (const std::exception& e) {
    return Error{std::string("no random UUID: ") + e.what()};
  }
}

// "2024-05-01 12:34:56.123456789 +0200 CEST m=+12.000000345": local time,
// nanoseconds, offset, zone and the steady clock, which differs per boot.
std::string LocalTimeText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const platform::LocalTimeInfo local = platform::LocalTime(seconds);
  char date[32], name[64], zone[96], text[224];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local.tm);
  // The offset is computed, not taken from %z, which the Windows C library
  // fills with the zone's name.
  std::strftime(name, sizeof name, "%Z", &local.tm);
  const int offset_minutes = local.utc_offset_seconds / 60;
  const int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(zone, sizeof zone, "%c%02d%02d %s",
                offset_minutes < 0 ? '-' : '+', m / 60, m % 60, name);
  const long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              now.time_since_epoch())
                              .count() %
                          1000000000;
  const long long mono =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::snprintf(text, sizeof text, "%s.%09lld %s m=+%lld.%09lld", date,
                nanos < 0 ? nanos + 1000000000 : nanos, zone, mono / 1000000000,
                mono % 1000000000);
  return text;
}

}  // namespace

Result<std::string> MakeAccessTokenSecret() {
  Result<std::string> bytes = RandomBytes();
  if (!bytes) return bytes.error();
  Result<std::string> uuid = RandomUuidText();
  if (!uuid) return uuid.error();
  return *bytes + *uuid + LocalTimeText();
}

Status<> InitAccessTokenSecret() {
  if (!Storage().empty()) return OkStatus();
  Result<std::string> secret = MakeAccessTokenSecret();
  if (!secret) return secret.error();
  Storage() = std::move(*secret);
  return OkStatus();
}

const std::string& AccessTokenSecret() { return Storage(); }

}  // namespace corvane::config
