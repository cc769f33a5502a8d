// The usage database (SQLite, WAL): usage per pool and minute, rolled up
// per hour and per day as it is written, and the lease events. Owned by one
// thread; not safe to share between threads.
#ifndef CORVANE_SERVICES_USAGE_USAGE_DB_H_
#define CORVANE_SERVICES_USAGE_USAGE_DB_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct sqlite3;

namespace corvane::usage {

inline constexpr int64_t kMinute = 60;
inline constexpr int64_t kHour = 3600;
inline constexpr int64_t kDay = 86400;

// One pool's usage in one bucket: the highest count of live leases reached,
// and what happened.
struct Counts {
  int64_t Peak = 0;
  int64_t Takes = 0;
  int64_t Renews = 0;
  int64_t Drops = 0;
  int64_t Lapses = 0;
  int64_t Denials = 0;
  bool operator==(const Counts&) const = default;
};

struct UsageRow {
  int64_t At = 0;  // the bucket's start, Unix seconds
  std::string Pool;
  ::corvane::usage::Counts Counts;
  bool operator==(const UsageRow&) const = default;
};

struct Event {
  int64_t At = 0;
  std::string Type;  // take, drop, revoke, lapse, deny
  std::string Id;    // empty for a refusal
  std::string Pool;
  std::string Ip;
  std::string Hostname;
  bool Offline = false;
  std::string UserHash = {};  // as the client sent it
  int64_t Seats = 1;          // the seats the lease counts
  // How long the lease was held, for a drop, revoke or lapse; 0 otherwise.
  int64_t HeldSeconds = 0;
  // A refusal under a policy: its reason, and the group of the rule that
  // refused when a group's rule did (both empty otherwise; their columns
  // come with the first such refusal).
  std::string Reason = {};
  std::string Group = {};
  // Fields added later go here and in kAddedEventColumns (usage_db.cc).
  bool operator==(const Event&) const = default;
};

// One client's use of one pool on one day of usage.timeZone.
struct ClientDay {
  int64_t Day = 0;  // the local day's first instant, Unix seconds
  std::string Pool;
  std::string UserHash;
  std::string Hostname;
  int64_t SeatSeconds = 0;
  int64_t Takes = 0;
  int64_t Denials = 0;
  int64_t LongestHold = 0;  // seconds, of a hold that ended this day
  int64_t PeakSeats = 0;    // the most seats its user held at once
  int64_t FirstSeen = 0;
  int64_t LastSeen = 0;
  bool operator==(const ClientDay&) const = default;
};

// For test failures and debugging.
inline std::ostream& operator<<(std::ostream& os, const UsageRow& r) {
  const ::corvane::usage::Counts& c = r.Counts;
  return os << "{" << r.At << ", " << r.Pool << ", {" << c.Peak << ", "
            << c.Takes << ", " << c.Renews << ", " << c.Drops << ", "
            << c.Lapses << ", " << c.Denials << "}}";
}
inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.At << ", " << e.Type << ", " << e.Id << ", " << e.Pool
            << ", " << e.Ip << ", " << e.Hostname << ", " << e.Offline << ", "
            << e.UserHash << ", " << e.Seats << ", " << e.HeldSeconds << "}";
}
inline std::ostream& operator<<(std::ostream& os, const ClientDay& d) {
  return os << "{" << d.Day << ", " << d.Pool << ", " << d.UserHash << ", "
            << d.Hostname << ", " << d.SeatSeconds << ", " << d.Takes << ", "
            << d.Denials << ", " << d.LongestHold << ", " << d.PeakSeats << ", "
            << d.FirstSeen << ", " << d.LastSeen << "}";
}

// Days each kind of row is kept.
struct Retention {
  int64_t MinuteDays = 14;
  int64_t HourDays = 400;
  int64_t DayDays = 3650;
  int64_t EventDays = 90;
};

class UsageDb {
 public:
  // Opens `file`, creating it for the service account alone when missing.
  // A file that is not a database, or fails its check, is moved aside (its
  // name plus a UTC time, with a warning line) and a new one started.
  static Result<std::unique_ptr<UsageDb>> Open(
      const std::filesystem::path& file, int64_t now);
  ~UsageDb();
  UsageDb(const UsageDb&) = delete;
  UsageDb& operator=(const UsageDb&) = delete;

  // Adds minute rows to their minute, hour and day buckets in one
  // transaction: peaks by the higher, counts summed. A minute written again
  // (a lapse found late) adds to what is there.
  Status<> AddMinutes(const std::vector<UsageRow>& minutes);
  Status<> AddEvents(const std::vector<Event>& events);
  // Adds client days to the rows of their keys (see MergeClientDay).
  Status<> AddClientDays(const std::vector<ClientDay>& days);
  // Removes the rows past their retention at `now`.
  Status<> Prune(int64_t now, const Retention& keep);

  // The buckets of `step` (kMinute, kHour or kDay) starting in [from, to],
  // of one pool or all, by time then pool name.
  Result<std::vector<UsageRow>> Usage(int64_t step, int64_t from, int64_t to,
                                      const std::optional<std::string>& pool);
  // Events in [from, to], newest first, at most `limit` after skipping
  // `offset`; with `host`, those whose host name holds it (ASCII any case).
  Result<std::vector<Event>> Events(int64_t from, int64_t to,
                                    const std::optional<std::string>& type,
                                    const std::optional<std::string>& pool,
                                    int64_t limit,
                                    const std::optional<std::string>& host = {},
                                    int64_t offset = 0);
  // Client days whose day starts in [from, to], of one pool or all.
  Result<std::vector<ClientDay>> ClientDays(
      int64_t from, int64_t to, const std::optional<std::string>& pool);

 private:
  explicit UsageDb(sqlite3* db);
  // Adds the events' reason and group columns, the first time a refusal
  // has a reason: a database written without a policy keeps its form.
  Status<> AddReasonColumns();
  Status<> Exec(const char* sql);
  // Commits the transaction when everything in it was written, else rolls
  // it back and answers the failure.
  Status<> End(Status<> written);

  sqlite3* db_;
  bool reasons_ = false;  // the events table has the reason columns
};

}  // namespace corvane::usage

#endif  // CORVANE_SERVICES_USAGE_USAGE_DB_H_
