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
#include <optional>
#include <string>

#include "repository/lease_table.h"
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
