// Folds lease events into one row per local day, pool and client (user
// hash and host name), for the reports: seat-seconds held, takes, denials,
// the longest hold, the most seats its user held at once (over all its
// hosts) and when the client was first and last seen. A hold is credited when
// it ends (drop, revoke or lapse), split over the days it spans, so a day
// already written can gain seat-seconds later from a lease held across its end;
// rows of one key add up. Not locked: the usage writer alone uses it.
#ifndef CORVANE_SERVICES_USAGE_DAY_ROLLUP_H_
#define CORVANE_SERVICES_USAGE_DAY_ROLLUP_H_

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/time_zone.h"
#include "services/usage/usage_db.h"

namespace corvane::usage {

class DayRollup {
 public:
  explicit DayRollup(time_zone::Zone zone) : zone_(std::move(zone)) {}

  void Add(const Event& e);
  // The rows of the days that ended by `now` (in the zone), forgotten here.
  std::vector<ClientDay> TakeEnded(int64_t now);
  // Every row, forgotten here (at stop).
  std::vector<ClientDay> TakeAll();
  // Every row as it stands, for an answer that includes today.
  std::vector<ClientDay> Pending() const;

 private:
  // Day, pool, user hash, host name; the groups a lease was counted in
  // join it with the policy.
  using RowKey = std::tuple<int64_t, std::string, std::string, std::string>;
  ClientDay& Row(int64_t day, const Event& e);
  void Seen(ClientDay& row, int64_t at);
  void Held(const Event& e);

  time_zone::Zone zone_;
  std::map<RowKey, ClientDay> rows_;
  // Seats each user holds now in each pool, over all its hosts (one host
  // holds one online lease): a row's peak is its user's.
  std::map<std::pair<std::string, std::string>, int64_t> holding_;
};

// Adds `b` into `a` (same key): sums, the larger longest hold and peak,
// the earlier first and later last sighting.
void MergeClientDay(ClientDay& a, const ClientDay& b);

}  // namespace corvane::usage

#endif  // CORVANE_SERVICES_USAGE_DAY_ROLLUP_H_
