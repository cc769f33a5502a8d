// Lease ids: random version-4 UUIDs. The ids are the only credential a
// client holds for its lease, so their bytes come from OpenSSL's CSPRNG,
// which the OS random source seeds and reseeds. Each thread draws 4 KiB at
// a time and hands out 16 bytes per id: every call into the generator costs
// a system call for its fork check. A failing generator throws; the
// request's last-resort handler then answers 500, as there is no lease to
// give.
#include "services/floating_license/lease_id.h"

#include <openssl/rand.h>

#include <array>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstring>
#include <stdexcept>

namespace corvane::floating_license {
namespace {

struct RandomBytes {
  std::array<unsigned char, 4096> bytes;
  size_t used = 4096;

  // The next `n` (at most 4096) bytes, each handed out once.
  const unsigned char* Take(size_t n) {
    if (used + n > bytes.size()) {
      if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("the random generator failed");
      }
      used = 0;
    }
    const unsigned char* out = bytes.data() + used;
    used += n;
    return out;
  }
};

}  // namespace

std::string NewLeaseId() {
  thread_local RandomBytes random;
  boost::uuids::uuid id{};
  std::memcpy(id.data, random.Take(id.size()), id.size());
  id.data[6] = static_cast<uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4
  id.data[8] = static_cast<uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 4122
  return boost::uuids::to_string(id);
}

}  // namespace corvane::floating_license
