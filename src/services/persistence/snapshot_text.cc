#include "services/persistence/snapshot_text.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/clock.h"
#include "services/persistence/saved_form.h"

namespace corvane::persistence {

namespace {

// Encodes the snapshot into `*text`. Whenever `*text` holds `hand_on_at`
// bytes or more, `sink` takes them and `*text` starts again empty; the
// rest stays in `*text`. After a failure of `sink` the leases left are
// skipped (the copying goes on, so the snapshot ends as it always does)
// and the failure is answered.
Status<> EncodeInto(repository::LeaseTable& table, size_t chunk_slots,
                    const std::function<void()>& fixed, size_t hand_on_at,
                    const SnapshotSink& sink, std::string* text) {
  Status<> status;
  bool first = true;
  text->push_back('[');
  // Unpacked and encoded outside the lock: only the packed copies are made
  // while it is held.
  repository::ForEachLiveLease(
      table, repository::LockHolder::kSave, chunk_slots,
      [&fixed](const repository::LeaseSlots&) {
        if (fixed) fixed();
      },
      [&](const repository::PackedLease& r) {
        if (!status.ok()) return;
        if (!first) text->push_back(',');
        first = false;
        AppendFloatingLicense(r.Unpack(), text);
        if (text->size() >= hand_on_at) {
          status = sink(*text);
          text->clear();
        }
      });
  text->push_back(']');
  return status;
}

}  // namespace

std::string EncodeLiveLeases(repository::LeaseTable& table, size_t chunk_slots,
                             size_t expected_bytes,
                             const std::function<void()>& fixed) {
  std::string out;
  // Some room over the last size, as the list may have grown since: growing
  // a text of hundreds of megabytes step by step copies it over and over.
  out.reserve(expected_bytes + expected_bytes / 8);
  // Never handed on: the whole text stays in `out`.
  (void)EncodeInto(table, chunk_slots, fixed,
                   std::numeric_limits<size_t>::max(), nullptr, &out);
  return out;
}

Status<> StreamLiveLeases(repository::LeaseTable& table,
                          const SnapshotSink& sink, size_t chunk_slots,
                          const std::function<void()>& fixed,
                          size_t piece_bytes) {
  piece_bytes = std::max<size_t>(piece_bytes, 1);
  std::string buffer;
  // A piece and the lease that takes it past its size: reused, never
  // regrown (unless one lease's text is larger than a piece).
  buffer.reserve(2 * piece_bytes);
  Status<> status =
      EncodeInto(table, chunk_slots, fixed, piece_bytes, sink, &buffer);
  if (!status.ok()) return status;
  return sink(buffer);
}

}  // namespace corvane::persistence
