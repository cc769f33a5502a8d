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

std::string ServerConfig::ToJson() const {
  boost::json::object o;
  o["leaseDuration"] = LeaseDuration;
  o["maxOfflineLeaseDuration"] = MaxOfflineLeaseDuration;
  return boost::json::serialize(o);
}

std::string AccessTokenResponse::ToJson() const {
  boost::json::object o;
  o["accessToken"] = AccessToken;
  return boost::json::serialize(o);
}

}  // namespace corvane::dtos
