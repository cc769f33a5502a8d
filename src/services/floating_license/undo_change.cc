// Undoing a refused change under one holding of the table lock, so that a
// change another request made meanwhile is never overwritten.
#include "services/floating_license/undo_change.h"

#include <utility>

#include "common/clock.h"
#include "services/floating_license/floating_license.h"

namespace corvane::floating_license {

ChangeUndo UndoOfStore(std::string_view id, int64_t updated_at,
                       int64_t expires_at,
                       std::optional<models::FloatingLicense> before) {
  // A lease read before that is not the one the change stored (another
  // take came between): the change made it new.
  if (before && before->Id != id) before.reset();
  return {std::string(id), std::move(before), false, updated_at, expires_at};
}

ChangeUndo UndoOfDrop(std::string_view id,
                      std::optional<models::FloatingLicense> before) {
  return {std::string(id), std::move(before), true, 0, 0};
}

std::optional<models::FloatingLicense> LeaseBeforeTake(
    repository::LeaseTable& table,
    const request_models::FloatingLicense& request,
    std::string_view client_ip) {
  const std::string key = LeaseKey(request, client_ip);
  const models::PoolIndex pool = PoolOfTake(request);
  return table.WithLock(repository::LockHolder::kRead,
                        [&](repository::LeaseSlots& slots) {
                          return slots.GetFloatingLicenseByFingerprint(
                              key, request.Offline, pool, clock::Now());
                        });
}

void UndoChange(repository::LeaseTable& table, const ChangeUndo& undo) {
  table.WithLock(
      repository::LockHolder::kOther, [&undo](repository::LeaseSlots& slots) {
        const int64_t now = clock::Now();
        const auto current = slots.GetFloatingLicense(undo.Id, now);
        const bool untouched =
            undo.Dropped ? !current
                         : current && current->UpdatedAt == undo.UpdatedAt &&
                               current->ExpiresAt == undo.ExpiresAt;
        if (!untouched) return;
        if (!undo.Before) {
          slots.DeleteFloatingLicense(undo.Id, now, false);
        } else if (current) {
          slots.UpdateFloatingLicense(*undo.Before, now);
        } else {
          slots.CreateFloatingLicense(*undo.Before, now);
        }
      });
}

}  // namespace corvane::floating_license
