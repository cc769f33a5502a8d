// Taking back a take, renew or drop whose journal record could not be
// written (persistence.onJournalFailure: refuse): the lease as it was
// before the change is read first, and put back when the change is refused.
#ifndef CORVANE_SERVICES_FLOATING_LICENSE_UNDO_CHANGE_H_
#define CORVANE_SERVICES_FLOATING_LICENSE_UNDO_CHANGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/floating_license.h"
#include "repository/lease_table.h"
#include "request_models/floating_license.h"

namespace corvane::floating_license {

// What a change did to one lease, enough to take it back.
struct ChangeUndo {
  std::string Id;
  // The lease before the change; none for a new lease.
  std::optional<models::FloatingLicense> Before;
  // As the change left it: times of the stored lease; dropped: none.
  bool Dropped = false;
  int64_t UpdatedAt = 0;
  int64_t ExpiresAt = 0;
};

// The undo of a take or renew that left lease `id` with these times
// (`before`: the lease it replaced, if any, else the lease is removed).
ChangeUndo UndoOfStore(std::string_view id, int64_t updated_at,
                       int64_t expires_at,
                       std::optional<models::FloatingLicense> before);
// The undo of a drop of `before`.
ChangeUndo UndoOfDrop(std::string_view id,
                      std::optional<models::FloatingLicense> before);

// The live lease a take would refresh, read before the take.
std::optional<models::FloatingLicense> LeaseBeforeTake(
    repository::LeaseTable& table,
    const request_models::FloatingLicense& request, std::string_view client_ip);

// Puts the lease back as it was before the change, unless a later change
// has touched it since (that one is kept). The undo is itself a change of
// the table, and goes to the journal after the refused one.
void UndoChange(repository::LeaseTable& table, const ChangeUndo& undo);

}  // namespace corvane::floating_license

#endif  // CORVANE_SERVICES_FLOATING_LICENSE_UNDO_CHANGE_H_
