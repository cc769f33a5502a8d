// The restore at start-up: the saved list, then the journal's records after
// it in order (the covered file, then the current one), then the live leases
// into the table: offline first, then online, each in saved order, with the
// leases first seen in the journal after them in the order of their records.
// Lapsed leases are not restored.
#ifndef CORVANE_SERVICES_PERSISTENCE_RESTORE_H_
#define CORVANE_SERVICES_PERSISTENCE_RESTORE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "repository/lease_table.h"
#include "repository/packed_lease.h"
#include "services/persistence/journal.h"

namespace corvane::persistence {

struct RestoreReport {
  // Where the records of the current journal file end, when the restore
  // read it and left nothing but reserved zeros after them (it cuts off a
  // torn or damaged end): the journal goes on from there without reading
  // the file again.
  std::optional<uint64_t> journal_end;
  bool journal_found = false;    // a journal file was there
  size_t journal_records = 0;    // records replayed
  bool journal_damaged = false;  // a journal file was damaged or unreadable
};

// Fills `table` from the files, each problem with a warning: a saved list
// that cannot be used is moved aside (its name plus a UTC time); a journal
// file that ends in a torn record is cut after its last whole one (the
// zeros reserved after the last record are no torn end: they stay); one
// damaged before its end is copied aside and cut at the damage, so that
// the files hold what the table now holds and the journal goes on after
// it. Runs before the server listens.
RestoreReport RestoreLeases(repository::LeaseTable& table,
                            const PersistenceFiles& files, int64_t now);

// How the saved list was read: by the general reader, which reads anything
// the format allows and names what is wrong, or by the fast path for the
// form the writer writes, on one thread or (a large list) on two.
enum class SavedListPath { kGeneral, kFast, kFastSplit };

// Takes the next valid lease of the saved list, in saved order.
using SavedLeaseSink = std::function<void(repository::PackedLease&&)>;

// From this size on the fast path splits the list between two threads
// where it finds a place: below it a second thread costs more than it saves.
inline constexpr uint64_t kSavedListSplitBytes = uint64_t{8} << 20;

struct SavedListOptions {
  bool general_only = false;
  uint64_t split_bytes = kSavedListSplitBytes;
};

// Reads the saved list's valid leases into `sink`, or says what is wrong
// with it (the restore's warning); the leases handed over before an error
// are to be dropped. No file is an empty list. Every path gives the same
// leases and the same error: the fast path hands over nothing until it has
// read the whole list, and leaves to the general reader any list it cannot
// read. The options are for the test that holds the paths together.
Result<SavedListPath> ReadSavedList(const std::filesystem::path& file,
                                    const SavedLeaseSink& sink,
                                    const SavedListOptions& options = {});

// The name a file that cannot be used is kept under: its name plus "." and
// the UTC time, "-2", "-3" ... when taken.
std::filesystem::path AsideName(const std::filesystem::path& file, int64_t now);
// Moves a file that cannot be used out of the way, so that nothing
// overwrites what an administrator may still want to recover. Answers the
// new name.
Result<std::filesystem::path> MoveAside(const std::filesystem::path& file,
                                        int64_t now);

}  // namespace corvane::persistence

#endif  // CORVANE_SERVICES_PERSISTENCE_RESTORE_H_
