#include "services/persistence/snapshot_text.h"

#include <algorithm>
#include <vector>

#include "common/clock.h"
#include "services/persistence/saved_form.h"

namespace corvane::persistence {

std::string EncodeLiveLeases(repository::LeaseTable& table, size_t chunk_slots,
                             size_t expected_bytes,
                             const std::function<void()>& fixed) {
  std::string out;
  // Some room over the last size, as the list may have grown since: growing
  // a text of hundreds of megabytes step by step copies it over and over.
  out.reserve(expected_bytes + expected_bytes / 8);
  out.push_back('[');
  auto append = [&out](const FloatingLicense& r) {
    if (out.size() > 1) out.push_back(',');
    AppendFloatingLicense(r, &out);
  };
  // Unpacked and encoded outside the lock: only the packed copies are made
  // while it is held.
  repository::ForEachLiveLease(
      table, chunk_slots,
      [&fixed](const repository::LeaseSlots&) {
        if (fixed) fixed();
      },
      [&append](const repository::PackedLease& r) { append(r.Unpack()); });
  out.push_back(']');
  return out;
}

}  // namespace corvane::persistence
