// JSON text of the status and sign-in records, members in field order.
#include "dtos/server_stats.h"

#include <boost/json.hpp>

namespace corvane::dtos {

std::string ServerStats::ToJson() const {
  boost::json::object o;
  o["leaseDuration"] = LeaseDuration;
  o["maxOfflineLeaseDuration"] = MaxOfflineLeaseDuration;
  o["totalFloatingClients"] = TotalFloatingClients;
  o["totalOfflineFloatingClients"] = TotalOfflineFloatingClients;
  o["version"] = Version;
  return boost::json::serialize(o);
}

// Asked for by every client at start and often after: two numbers written
// straight into the text, without a document to build (three allocations
// fewer, the same bytes).
std::string ServerConfig::ToJson() const {
  std::string out;
  out.reserve(64);
  out += "{\"leaseDuration\":";
  out += std::to_string(LeaseDuration);
  out += ",\"maxOfflineLeaseDuration\":";
  out += std::to_string(MaxOfflineLeaseDuration);
  out += '}';
  return out;
}

namespace {

boost::json::value OrNull(const std::optional<int64_t>& v) {
  if (v) return *v;
  return nullptr;
}

boost::json::array GroupSeatsJson(const std::vector<GroupSeatsStats>& rules) {
  boost::json::array a;
  for (const GroupSeatsStats& r : rules) {
    a.push_back(boost::json::object{
        {"group", r.Group}, {"seats", r.Seats}, {"inUse", r.InUse}});
  }
  return a;
}

void AddRules(const PoolRulesStats& rules, boost::json::object& o) {
  o["reserved"] = GroupSeatsJson(rules.Reserved);
  o["max"] = GroupSeatsJson(rules.Max);
  o["offlineSeats"] = OrNull(rules.OfflineSeats);
  o["validFrom"] = OrNull(rules.ValidFrom);
  o["validUntil"] = OrNull(rules.ValidUntil);
  boost::json::object denied;
  for (const auto& [reason, count] : rules.DeniedByReason) {
    denied[reason] = count;
  }
  o["deniedByReason"] = std::move(denied);
}

}  // namespace

std::string ToJson(const std::vector<PoolStats>& pools) {
  boost::json::array a;
  a.reserve(pools.size());
  for (const PoolStats& p : pools) {
    boost::json::object o;
    o["name"] = p.Name;
    if (p.Seats) {
      o["seats"] = *p.Seats;
    } else {
      o["seats"] = nullptr;
    }
    o["inUse"] = p.InUse;
    o["offlineInUse"] = p.OfflineInUse;
    o["denied"] = p.Denied;
    if (p.Rules) AddRules(*p.Rules, o);
    a.push_back(std::move(o));
  }
  return boost::json::serialize(a);
}

std::string AccessTokenResponse::ToJson() const {
  boost::json::object o;
  o["accessToken"] = AccessToken;
  return boost::json::serialize(o);
}

}  // namespace corvane::dtos
