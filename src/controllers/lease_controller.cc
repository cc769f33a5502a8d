// Lease handlers: log, decode, check, call the lease operations, save, answer.
#include "controllers/lease_controller.h"

#include "models/seat_pool.h"
#include "request_models/floating_license.h"
#include "results/error_result.h"
#include "services/config/configuration.h"
#include "services/floating_license/floating_license.h"
#include "services/floating_license/lease_list.h"
#include "services/floating_license/undo_change.h"
#include "services/lease_json/lease_json.h"
#include "services/logger/logger.h"
#include "services/metrics/server_metrics.h"
#include "services/policy/policy.h"

namespace corvane::controllers {
namespace {

using http_server::Context;
using http_server::HandlerResult;
using metrics::CountLease;
using metrics::LeaseOp;
using metrics::LeaseResult;

// Shared by take and renew for a body that does not decode, and by take for a negative offline
// duration.
results::ErrorResult InvalidRequest() {
  return {400, "INVALID_FLOAT_CLIENT_REQUEST", "Invalid request!"};
}

results::ErrorResult InvalidListRequest() {
  return {400, "INVALID_LIST_REQUEST", "Invalid list request!"};
}

results::ErrorResult NotFound() {
  return {404, "", "Floating license does not exist!"};
}

results::ErrorResult Unsaved() {
  return {503, "PERSISTENCE_UNAVAILABLE", "Changes cannot be saved now!"};
}

bool Refusing() { return config::Config().Persistence.RefusesUnsavedChanges(); }

// The log line names the rule that refused a take; the answer never does.
results::ErrorResult Refusal(const floating_license::TakeResult& take,
                             const std::string& ip) {
  using policy::Reason;
  const std::string& pool = models::PoolAt(take.Pool).Name;
  const Reason reason = take.Denied.value_or(Reason::kFull);
  const std::string& group = take.DeniedGroup;
  constexpr std::string_view kDenied = "Floating license request denied";
  switch (reason) {
    case Reason::kFull:
      logger::LogInfo("Floating license request denied, no free seat in pool:",
                      pool, "for IP address:", ip);
      break;
    case Reason::kReserved:
      logger::LogInfo(kDenied, "by the reservations in pool:", pool,
                      "for IP address:", ip);
      break;
    case Reason::kMax:
      logger::LogInfo(kDenied, "by the maximum of group:", group,
                      "in pool:", pool, "for IP address:", ip);
      break;
    case Reason::kPerUser:
      logger::LogInfo(kDenied, "by maxPerUser in pool:", pool,
                      "for IP address:", ip);
      break;
    case Reason::kOffline:
      logger::LogInfo(kDenied, "by offline.seats in pool:", pool,
                      "for IP address:", ip);
      break;
    case Reason::kExcluded:
      logger::LogInfo(kDenied, "by the exclusion of group:", group,
                      "in pool:", pool, "for IP address:", ip);
      break;
    case Reason::kNotIncluded:
      logger::LogInfo(kDenied, "by the include list of pool:", pool,
                      "for IP address:", ip);
      break;
    case Reason::kNotValid:
      logger::LogInfo(kDenied, "by the validity dates of pool:", pool,
                      "for IP address:", ip);
      break;
  }
  if (reason == Reason::kExcluded || reason == Reason::kNotIncluded) {
    return {403, "FLOATING_LICENSE_NOT_ALLOWED",
            "Floating license not allowed!"};
  }
  if (reason == Reason::kNotValid) {
    return {403, "FLOATING_LICENSE_POOL_NOT_VALID",
            "Floating license pool is not valid now!"};
  }
  return {409, "NO_FLOATING_LICENSE_AVAILABLE",
          "No floating license is available!"};
}

}  // namespace

template <typename Answer>
HandlerResult LeaseController::SaveAndAnswer(
    Context& ctx, repository::ChangeNumber change,
    std::optional<floating_license::ChangeUndo> undo, Answer&& answer) {
  store_.SaveFloatingLicenses(false);
  if (!HoldUntilDurable(ctx, change, std::move(undo))) return Unsaved();
  return answer();
}

bool LeaseController::HoldUntilDurable(
    Context& ctx, repository::ChangeNumber change,
    std::optional<floating_license::ChangeUndo> undo) {
  if (change == 0) return true;
  if (store_.Durable(change)) {
    if (!undo || store_.Written(change)) return true;
    floating_license::UndoChange(table_, *undo);
    return false;
  }
  persistence::LeaseStore& store = store_;
  if (!undo) {
    ctx.HoldAnswerUntil([&store, change](std::function<void()> open) {
      store.WhenDurable(change, std::move(open));
    });
    return true;
  }
  // Refused once its write failed: the answer is built again, after the
  // gate, on the serving thread.
  repository::LeaseTable& table = table_;
  ctx.HoldAnswerUntil([&store, &table, &ctx, change,
                       undo = std::move(*undo)](std::function<void()> open) {
    store.WhenDurable(
        change, [&store, &table, &ctx, change, undo, open = std::move(open)] {
          if (!store.Written(change)) {
            ctx.AnswerAside([&table, undo](Context&) -> HandlerResult {
              floating_license::UndoChange(table, undo);
              return Unsaved();
            });
          }
          open();
        });
  });
  return true;
}

HandlerResult LeaseController::CreateFloatingLicense(Context& ctx) {
  const std::string ip(ctx.ClientIp());
  logger::LogInfo("Floating license request from IP address:", ip);
  auto request = request_models::DecodeFloatingLicenseRequest(ctx.Body());
  // A negative offline duration would answer a lease that is already gone.
  if (!request || (request->Offline && request->LeaseDuration < 0)) {
    logger::LogInfo("Floating license invalid request data from IP address:",
                    ip);
    CountLease(LeaseOp::kTake, LeaseResult::kInvalid);
    return InvalidRequest();
  }
  if (request->Offline &&
      request->LeaseDuration >
          floating_license::MaxOfflineLeaseDurationOf(*request)) {
    CountLease(LeaseOp::kTake, LeaseResult::kTooLong);
    return results::ErrorResult{400, "MAX_OFFLINE_LEASE_DURATION_EXCEEDED",
                                "Invalid request!"};
  }
  const bool refusing = Refusing();
  std::optional<models::FloatingLicense> before;
  if (refusing) {
    before = floating_license::LeaseBeforeTake(table_, *request, ip);
  }
  auto take = floating_license::CreateFloatingLicense(table_, *request, ip);
  if (take.Cap != repository::LeaseCap::kWithin) {
    CountLease(LeaseOp::kTake, LeaseResult::kTooMany);
    if (cap_log_.Admit(ip, AddressLogGate::Clock::now())) {
      logger::LogWarning(
          "Floating license request refused, too many floating licenses",
          take.Cap == repository::LeaseCap::kPerAddress
              ? "(server.maxLeasesPerIp)"
              : "(server.maxLeases)",
          "for IP address:", ip);
    }
    return results::ErrorResult{429, "TOO_MANY_FLOATING_LICENSES",
                                "Too many floating licenses for this client!"};
  }
  if (!take.Lease) {
    CountLease(LeaseOp::kTake, LeaseResult::kDenied);
    metrics::CountDeniedTake(
        static_cast<size_t>(take.Denied.value_or(policy::Reason::kFull)));
    return Refusal(take, ip);
  }
  CountLease(take.Refreshed ? LeaseOp::kRefresh : LeaseOp::kTake,
             LeaseResult::kOk);
  logger::LogInfo("Client Id:", take.Lease->Id,
                  "Floating license request successful for IP address:", ip);
  std::string body = lease_json::JsonMarshal(*take.Lease);
  return SaveAndAnswer(
      ctx, take.Change,
      refusing
          ? std::optional(floating_license::UndoOfStore(
                take.Lease->Id, take.Lease->UpdatedAt, take.Lease->ExpiresAt,
                take.Refreshed ? std::move(before) : std::nullopt))
          : std::nullopt,
      [&] { return ctx.SendString(200, std::move(body)); });
}

HandlerResult LeaseController::UpdateFloatingLicense(Context& ctx) {
  const std::string ip(ctx.ClientIp());
  const std::string id(ctx.Param("id"));
  logger::LogInfo("Client Id:", id,
                  "Floating license renew request from IP address:", ip);
  auto request = request_models::DecodeFloatingLicenseRequest(ctx.Body());
  if (!request) {
    logger::LogInfo(
        "Client Id:", id,
        "Floating license invalid data in renew request from IP address:", ip);
    CountLease(LeaseOp::kRenew, LeaseResult::kInvalid);
    return InvalidRequest();
  }
  const bool refusing = Refusing();
  std::optional<models::FloatingLicense> before;
  if (refusing) before = table_.GetFloatingLicense(id);
  auto renew = floating_license::RenewFloatingLicense(table_, id, *request, ip);
  if (!renew.Lease) {
    CountLease(LeaseOp::kRenew, LeaseResult::kNotFound);
    return NotFound();
  }
  const dtos::FloatingLicenseActivation& lease = *renew.Lease;
  CountLease(LeaseOp::kRenew, LeaseResult::kOk);
  std::string body = lease_json::JsonMarshal(lease);
  return SaveAndAnswer(
      ctx, renew.Change,
      refusing
          ? std::optional(floating_license::UndoOfStore(
                lease.Id, lease.UpdatedAt, lease.ExpiresAt, std::move(before)))
          : std::nullopt,
      [&] {
        logger::LogInfo(
            "Client Id:", id,
            "Floating license renewed successfully for IP address:", ip);
        return ctx.SendString(200, std::move(body));
      });
}

HandlerResult LeaseController::DeleteFloatingLicense(Context& ctx,
                                                     bool revoked) {
  const std::string ip(ctx.ClientIp());
  const std::string id(ctx.Param("id"));
  logger::LogInfo("Client Id:", id,
                  "Floating license drop request from IP address:", ip);
  const LeaseOp op = revoked ? LeaseOp::kRevoke : LeaseOp::kDrop;
  const bool refusing = Refusing();
  std::optional<models::FloatingLicense> before;
  if (refusing) before = table_.GetFloatingLicense(id);
  const repository::DropResult drop = table_.DeleteFloatingLicense(id, revoked);
  if (!drop) {
    CountLease(op, LeaseResult::kNotFound);
    return NotFound();
  }
  CountLease(op, LeaseResult::kOk);
  return SaveAndAnswer(
      ctx, drop.Change,
      refusing
          ? std::optional(floating_license::UndoOfDrop(id, std::move(before)))
          : std::nullopt,
      [&] {
        logger::LogInfo(
            "Client Id:", id,
            "Floating license dropped successfully for IP address:", ip);
        return ctx.SendEmpty(204);
      });
}

HandlerResult LeaseController::GetFloatingLicenses(Context& ctx) {
  const floating_license::ListParams params = floating_license::ParseListParams(
      [&ctx](std::string_view key) { return ctx.Query(key); });
  if (params.Paged && !params.Valid) return InvalidListRequest();
  // A list or a search over a million leases takes a while: built aside, so
  // the takes and renews queued on this thread are not kept waiting.
  ctx.AnswerAside([this, params](Context& c) -> HandlerResult {
    if (!params.Paged) {
      return c.SendJson(200, floating_license::GetFloatingLicensesJson(table_));
    }
    return c.SendJson(200, floating_license::GetFloatingLicensesPageJson(
                               table_, params.Query));
  });
  return http_server::Flow::kDone;
}

HandlerResult LeaseController::GetFloatingLicense(Context& ctx) {
  auto lease = floating_license::GetFloatingLicense(table_, ctx.Param("id"));
  if (!lease) return NotFound();
  return ctx.SendJson(200, lease_json::ToJson(*lease));
}

}  // namespace corvane::controllers
