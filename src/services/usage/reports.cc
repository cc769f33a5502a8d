/*
 * Turns rows already read from the usage history into report rows, and reads or changes nothing
 * outside its arguments. The top and denials reports share one scheme: KeyOf picks a client day's
 * key, an ordered map sums per key, and a stable sort puts the largest first, so equal sums stay
 * in key order. Utilisation goes the other way, walking time rather than rows: for each pool
 * OnePool indexes the buckets by start, steps minute by minute through the period, and feeds every
 * minute to HourMatrix but only working minutes to the other figures.
 */
#include "services/usage/reports.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "services/usage/minute_counter.h"

namespace corvane::usage {
namespace {

// The reference points into `d` or at the static string, so it is valid only while `d` lives.
// kGroup would fall through to the user hash, which is why both reports answer it before they get
// here.
const std::string& KeyOf(const ClientDay& d, ReportBy by) {
  static const std::string reason = kFullPool;
  switch (by) {
    case ReportBy::kHost:
      return d.Hostname;
    case ReportBy::kReason:
      return reason;
    default:
      return d.UserHash;
  }
}

// The seats in use and the denials of one pool's minute (or hour).
struct Bucket {
  int64_t in_use = 0;
  int64_t denials = 0;
};

std::unordered_map<int64_t, Bucket> BucketsOf(const std::vector<UsageRow>& rows,
                                              const std::string& pool) {
  std::unordered_map<int64_t, Bucket> out;
  for (const UsageRow& r : rows) {
    if (r.Pool == pool) out[r.At] = {r.Counts.Peak, r.Counts.Denials};
  }
  return out;
}

// The average of each (weekday, hour) over the hours seen, each hour by
// its highest minute.
class HourMatrix {
 public:
  // Minutes must come in time order, since a change of local day or hour is what ends an hour.
  // Close runs before the fields are overwritten because it files the peak under the old weekday
  // and hour. Two Mondays whose 09:00 hours peak at 2 and 1 give 1.5.
  void Add(const time_zone::Local& l, int64_t in_use) {
    if (l.Day != day_ || l.Hour != hour_) Close();
    day_ = l.Day;
    hour_ = l.Hour;
    weekday_ = l.Weekday;
    peak_ = std::max(peak_, in_use);
    open_ = true;
  }
  std::array<std::array<double, 24>, 7> Averages() {
    // The last hour has no later minute to end it. Close clears open_, so a second call adds
    // nothing.
    Close();
    std::array<std::array<double, 24>, 7> out{};
    for (size_t d = 0; d < 7; ++d) {
      for (size_t h = 0; h < 24; ++h) {
        if (count_[d][h] > 0) out[d][h] = sum_[d][h] / count_[d][h];
      }
    }
    return out;
  }

 private:
  void Close() {
    if (!open_) return;
    sum_[static_cast<size_t>(weekday_)][static_cast<size_t>(hour_)] +=
        static_cast<double>(peak_);
    ++count_[static_cast<size_t>(weekday_)][static_cast<size_t>(hour_)];
    open_ = false;
    peak_ = 0;
  }
  bool open_ = false;
  int64_t day_ = 0, peak_ = 0;
  int hour_ = 0, weekday_ = 0;
  std::array<std::array<double, 24>, 7> sum_{};
  std::array<std::array<int64_t, 24>, 7> count_{};
};

PoolUtilisation OnePool(const UtilisationInput& in,
                        const std::vector<UsageRow>& minute_rows,
                        const std::vector<UsageRow>& hour_rows, int64_t from,
                        int64_t to, int64_t minutes_from,
                        const WorkingHours& work, const time_zone::Zone& zone) {
  const auto minutes = BucketsOf(minute_rows, in.Pool);
  const auto hours = BucketsOf(hour_rows, in.Pool);
  PoolUtilisation u;
  u.Pool = in.Pool;
  u.Seats = in.Seats;
  std::vector<int64_t> working;
  HourMatrix matrix;
  int64_t full = 0, sum = 0;
  for (int64_t m = MinuteOf(from); m < to; m += kMinute) {
    Bucket b;
    // Absent buckets leave `b` at zero, so idle minutes still weigh on the average and the
    // percentile.
    if (m >= minutes_from) {
      auto it = minutes.find(m);
      if (it != minutes.end()) b = it->second;
    } else if (auto it = hours.find(m - ((m % kHour) + kHour) % kHour);
               it != hours.end()) {
      b = it->second;
      if (m % kHour != 0) b.denials = 0;  // an hour's denials count once
    }
    const time_zone::Local local = zone.LocalAt(m);
    // Comes before the working-hours test, so the matrix also covers nights and free days.
    matrix.Add(local, b.in_use);
    if (!work.Holds(local)) continue;
    working.push_back(b.in_use);
    sum += b.in_use;
    u.Peak = std::max(u.Peak, b.in_use);
    u.Denials += b.denials;
    if (in.Seats && b.in_use >= *in.Seats) ++full;
  }
  u.Matrix = matrix.Averages();
  // A pool with a limit answers 0 even when the period holds no working minute; without a limit
  // the share stays empty.
  if (in.Seats) u.ShareAtFull = 0;
  if (working.empty()) return u;
  const double n = static_cast<double>(working.size());
  u.Average = static_cast<double>(sum) / n;
  if (in.Seats) u.ShareAtFull = static_cast<double>(full) / n;
  // Nearest rank: the smallest value at or above 95% of the minutes.
  const size_t rank = (working.size() * 95 + 99) / 100;
  std::nth_element(working.begin(), working.begin() + (rank - 1),
                   working.end());
  u.P95 = working[rank - 1];
  return u;
}

}  // namespace

std::vector<TopRow> TopReport(const std::vector<ClientDay>& days, ReportBy by,
                              int64_t limit) {
  if (by == ReportBy::kGroup || by == ReportBy::kReason) return {};
  std::map<std::string, TopRow, std::less<>> rows;
  for (const ClientDay& d : days) {
    const std::string& key = KeyOf(d, by);
    TopRow& r = rows[key];
    r.Key = key;
    r.SeatSeconds += d.SeatSeconds;
    r.Takes += d.Takes;
    r.Denials += d.Denials;
    r.PeakSeats = std::max(r.PeakSeats, d.PeakSeats);
    r.LastSeen = std::max(r.LastSeen, d.LastSeen);
  }
  std::vector<TopRow> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  std::stable_sort(out.begin(), out.end(),
                   [](const TopRow& a, const TopRow& b) {
                     return a.SeatSeconds > b.SeatSeconds;
                   });
  if (static_cast<int64_t>(out.size()) > limit) {
    out.resize(static_cast<size_t>(limit));
  }
  return out;
}

std::vector<DenialRow> DenialsReport(const std::vector<ClientDay>& days,
                                     ReportBy by) {
  if (by == ReportBy::kGroup) return {};
  std::map<std::string, int64_t, std::less<>> counts;
  for (const ClientDay& d : days) {
    // The test keeps keys without denials from gaining a row of 0.
    if (d.Denials > 0) counts[KeyOf(d, by)] += d.Denials;
  }
  std::vector<DenialRow> out;
  for (const auto& [key, n] : counts) out.push_back({key, n});
  std::stable_sort(out.begin(), out.end(),
                   [](const DenialRow& a, const DenialRow& b) {
                     return a.Denials > b.Denials;
                   });
  return out;
}

std::vector<PoolUtilisation> UtilisationReport(
    const std::vector<UtilisationInput>& pools,
    const std::vector<UsageRow>& minutes, const std::vector<UsageRow>& hours,
    int64_t from, int64_t to, int64_t minutes_from, const WorkingHours& work,
    const time_zone::Zone& zone) {
  std::vector<PoolUtilisation> out;
  out.reserve(pools.size());
  for (const UtilisationInput& p : pools) {
    out.push_back(
        OnePool(p, minutes, hours, from, to, minutes_from, work, zone));
  }
  return out;
}

}  // namespace corvane::usage
