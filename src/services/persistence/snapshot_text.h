// The saved form of the lease table at one moment, taken while the table
// goes on changing.
#ifndef CORVANE_SERVICES_PERSISTENCE_SNAPSHOT_TEXT_H_
#define CORVANE_SERVICES_PERSISTENCE_SNAPSHOT_TEXT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "repository/lease_table.h"

namespace corvane::persistence {

// Slots copied per holding of the table lock while a snapshot is taken, so
// a save never stalls requests for long.
inline constexpr size_t kSnapshotChunkSlots = 4096;

// Bytes of text a streamed snapshot gathers before handing them on: few
// writes per save, and a buffer that is small beside the table.
inline constexpr size_t kSnapshotTextChunkBytes = size_t{1} << 20;

// The saved form of the table's live leases in slot order, as they were at
// one moment. The records are copied under the table lock, `chunk_slots`
// slots per holding. `fixed` runs under the lock at the moment itself (the
// journal starts a new file there). `expected_bytes` (the size of the last
// text) is reserved up front.
std::string EncodeLiveLeases(repository::LeaseTable& table,
                             size_t chunk_slots = kSnapshotChunkSlots,
                             size_t expected_bytes = 0,
                             const std::function<void()>& fixed = nullptr);

// Takes the next piece of a streamed snapshot's text.
using SnapshotSink = std::function<Status<>(std::string_view piece)>;

// The text of EncodeLiveLeases (same moment, same `fixed`), handed to `sink`
// in pieces as it is encoded, so that it is never whole in memory: each
// piece but the last ends after the lease that took it to `piece_bytes` or
// more. The first failure of `sink` is answered, and the leases after it
// are not encoded.
Status<> StreamLiveLeases(repository::LeaseTable& table,
                          const SnapshotSink& sink,
                          size_t chunk_slots = kSnapshotChunkSlots,
                          const std::function<void()>& fixed = nullptr,
                          size_t piece_bytes = kSnapshotTextChunkBytes);

}  // namespace corvane::persistence

#endif  // CORVANE_SERVICES_PERSISTENCE_SNAPSHOT_TEXT_H_
