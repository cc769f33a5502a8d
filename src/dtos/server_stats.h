// The stats record and the settings record of the status endpoints.
#ifndef CORVANE_DTOS_SERVER_STATS_H_
#define CORVANE_DTOS_SERVER_STATS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::dtos {

struct ServerStats {
  int64_t LeaseDuration = 0;
  int64_t MaxOfflineLeaseDuration = 0;
  int64_t TotalFloatingClients = 0;
  int64_t TotalOfflineFloatingClients = 0;
  std::string Version;
  std::string ToJson() const;
};

struct ServerConfig {
  int64_t LeaseDuration = 0;
  int64_t MaxOfflineLeaseDuration = 0;
  std::string ToJson() const;
};

// A reservation's or a maximum's line: its group, seats and live leases.
struct GroupSeatsStats {
  std::string Group;
  int64_t Seats = 0;
  int64_t InUse = 0;
};

// What a pool with rules adds to its line.
struct PoolRulesStats {
  std::vector<GroupSeatsStats> Reserved;
  std::vector<GroupSeatsStats> Max;
  std::optional<int64_t> OfflineSeats;
  std::optional<int64_t> ValidFrom;  // Unix seconds
  std::optional<int64_t> ValidUntil;
  // Refusals since the start by reason name, in reason order; only those
  // that happened.
  std::vector<std::pair<std::string, int64_t>> DeniedByReason;
};

// One seat pool's line of the pools answer.
struct PoolStats {
  std::string Name;
  std::optional<int64_t> Seats;  // null: no limit
  int64_t InUse = 0;
  int64_t OfflineInUse = 0;
  int64_t Denied = 0;
  std::optional<PoolRulesStats> Rules;  // absent: the line as without rules
};

// The pools answer: a JSON array of the pools' lines.
std::string ToJson(const std::vector<PoolStats>& pools);

struct AccessTokenResponse {
  std::string AccessToken;
  std::string ToJson() const;
};

}  // namespace corvane::dtos

#endif  // CORVANE_DTOS_SERVER_STATS_H_
