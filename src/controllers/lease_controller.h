// The lease API handlers: take, renew, drop, and the admin reads.
#ifndef CORVANE_CONTROLLERS_LEASE_CONTROLLER_H_
#define CORVANE_CONTROLLERS_LEASE_CONTROLLER_H_

#include <optional>

#include "controllers/address_log_gate.h"
#include "http_server/context.h"
#include "http_server/handler.h"
#include "repository/lease_table.h"
#include "services/floating_license/undo_change.h"
#include "services/persistence/lease_store.h"

namespace corvane::controllers {

class LeaseController {
 public:
  LeaseController(repository::LeaseTable& table, persistence::LeaseStore& store)
      : table_(table), store_(store) {}

  http_server::HandlerResult CreateFloatingLicense(http_server::Context& ctx);
  http_server::HandlerResult UpdateFloatingLicense(http_server::Context& ctx);
  // `revoked`: an administrator sent the drop (it is recorded as a revoke).
  http_server::HandlerResult DeleteFloatingLicense(http_server::Context& ctx,
                                                   bool revoked = false);
  http_server::HandlerResult GetFloatingLicenses(http_server::Context& ctx);
  http_server::HandlerResult GetFloatingLicense(http_server::Context& ctx);

 private:
  // The end of every change's handler: sets off a save, then answers with
  // `answer()` once change `change` (as the table operation answered it)
  // is in the journal on disk. With `undo` (persistence.onJournalFailure:
  // refuse), a change whose record failed is undone and answered 503
  // instead.
  template <typename Answer>
  http_server::HandlerResult SaveAndAnswer(
      http_server::Context& ctx, repository::ChangeNumber change,
      std::optional<floating_license::ChangeUndo> undo, Answer&& answer);
  // Holds the answer back until `change` is durable; false when it is known
  // at once to be refused (and undone).
  bool HoldUntilDurable(http_server::Context& ctx,
                        repository::ChangeNumber change,
                        std::optional<floating_license::ChangeUndo> undo);

  repository::LeaseTable& table_;
  persistence::LeaseStore& store_;
  // A take refused by a lease cap is logged once a minute per address.
  AddressLogGate cap_log_;
};

}  // namespace corvane::controllers

#endif  // CORVANE_CONTROLLERS_LEASE_CONTROLLER_H_
