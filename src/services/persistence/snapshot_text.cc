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
  // The time is read under the lock, as every table operation does: with an
  // earlier time a lease that lapsed just before the snapshot and its
  // successor for the same key would both count as live.
  int64_t now = 0;
  repository::TableSnapshot snapshot;
  std::vector<FloatingLicense> whole;
  const bool begun = table.WithLock([&](repository::LeaseSlots& slots) {
    now = clock::Now();
    if (fixed) fixed();
    if (snapshot.Begin(slots)) return true;
    whole = slots.GetFloatingLicenses(now);  // another snapshot runs
    return false;
  });
  if (!begun) {
    for (const FloatingLicense& r : whole) append(r);
    out.push_back(']');
    return out;
  }
  // Ends the snapshot even when encoding runs out of memory.
  struct End {
    repository::LeaseTable& table;
    repository::TableSnapshot& snapshot;
    ~End() {
      table.WithLock([this](repository::LeaseSlots&) { snapshot.End(); });
    }
  } end{table, snapshot};
  std::vector<repository::PackedLease> chunk;
  for (bool more = true; more;) {
    more = table.WithLock([&](repository::LeaseSlots&) {
      return snapshot.Copy(std::max<size_t>(chunk_slots, 1), now, &chunk);
    });
    // Unpacked and encoded outside the lock: only the packed copies are
    // made while it is held.
    for (const repository::PackedLease& r : chunk) append(r.Unpack());
    chunk.clear();
  }
  out.push_back(']');
  return out;
}

}  // namespace corvane::persistence
