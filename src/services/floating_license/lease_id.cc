// Lease ids: random version-4 UUIDs. The ids are the only credential a
// client holds for its lease, so their bytes come from OpenSSL's CSPRNG,
// which the OS random source seeds and reseeds; unlike reading the OS
// source for every id, it needs no system call per request. A failing
// generator throws; the request's last-resort handler then answers 500, as
// there is no lease to give.
#include "services/floating_license/lease_id.h"

#include <openssl/rand.h>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <stdexcept>

namespace corvane::floating_license {

std::string NewLeaseId() {
  boost::uuids::uuid id{};
  if (RAND_bytes(id.data, static_cast<int>(id.size())) != 1) {
    throw std::runtime_error("the random generator failed");
  }
  id.data[6] = static_cast<uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4
  id.data[8] = static_cast<uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 4122
  return boost::uuids::to_string(id);
}

}  // namespace corvane::floating_license
