// The saved form of the lease table at one moment, taken while the table
// goes on changing.
#ifndef CORVANE_SERVICES_PERSISTENCE_SNAPSHOT_TEXT_H_
#define CORVANE_SERVICES_PERSISTENCE_SNAPSHOT_TEXT_H_

#include <cstddef>
#include <functional>
#include <string>

#include "repository/lease_table.h"

namespace corvane::persistence {

// Slots copied per holding of the table lock while a snapshot is taken, so
// a save never stalls requests for long.
inline constexpr size_t kSnapshotChunkSlots = 4096;

// The saved form of the table's live leases in slot order, as they were at
// one moment. The records are copied under the table lock, `chunk_slots`
// slots per holding. `fixed` runs under the lock at the moment itself (the
// journal starts a new file there). `expected_bytes` (the size of the last
// text) is reserved up front.
std::string EncodeLiveLeases(repository::LeaseTable& table,
                             size_t chunk_slots = kSnapshotChunkSlots,
                             size_t expected_bytes = 0,
                             const std::function<void()>& fixed = nullptr);

}  // namespace corvane::persistence

#endif  // CORVANE_SERVICES_PERSISTENCE_SNAPSHOT_TEXT_H_
