/*
 * Sorts lease events into rows keyed by local day and client. Takes and denials touch the row of
 * their own day, while the end of a lease goes through Held, which works back from the held
 * seconds and may reopen earlier days. The seats held now are kept apart from the rows, so handing
 * rows out does not disturb later peaks.
 */
#include "services/usage/day_rollup.h"

#include <algorithm>
#include <utility>

namespace corvane::usage {

void MergeClientDay(ClientDay& a, const ClientDay& b) {
  a.SeatSeconds += b.SeatSeconds;
  a.Takes += b.Takes;
  a.Denials += b.Denials;
  a.LongestHold = std::max(a.LongestHold, b.LongestHold);
  a.PeakSeats = std::max(a.PeakSeats, b.PeakSeats);
  a.FirstSeen = std::min(a.FirstSeen, b.FirstSeen);
  a.LastSeen = std::max(a.LastSeen, b.LastSeen);
}

ClientDay& DayRollup::Row(int64_t day, const Event& e) {
  auto [it, added] =
      rows_.try_emplace(RowKey{day, e.Pool, e.UserHash, e.Hostname});
  ClientDay& row = it->second;
  if (added) {
    row.Day = day;
    row.Pool = e.Pool;
    row.UserHash = e.UserHash;
    row.Hostname = e.Hostname;
    // -1 marks a row not yet seen. Callers must follow with Seen, or the marker would win the
    // minimum in MergeClientDay.
    row.FirstSeen = row.LastSeen = -1;
  }
  return row;
}

void DayRollup::Seen(ClientDay& row, int64_t at) {
  if (row.FirstSeen < 0 || at < row.FirstSeen) row.FirstSeen = at;
  row.LastSeen = std::max(row.LastSeen, at);
}

// Splits the hold [At - HeldSeconds, At) over the local days it touches;
// a hold of more than a year (a lease restored without its start, say)
// credits only its last year, so one event never makes unbounded rows.
void DayRollup::Held(const Event& e) {
  constexpr int64_t kMaxSplit = 366 * kDay;
  const int64_t end = e.At;
  int64_t from = end - std::min(e.HeldSeconds, kMaxSplit);
  while (from < end) {
    const int64_t day = zone_.DayStart(from);
    // The zone gives the next midnight, since adding 24 hours would miss it on days of 23 or 25.
    const int64_t next = std::min(end, zone_.NextDayStart(from));
    ClientDay& row = Row(day, e);
    row.SeatSeconds += (next - from) * e.Seats;
    Seen(row, from);
    // The slice excludes its end, so a full day is last seen one second before midnight.
    Seen(row, next - 1);
    from = next;
  }
  // The day of the end gets the whole length, uncapped, even when the hold ends exactly at
  // midnight or lasted 0 seconds and the loop gave that day nothing.
  ClientDay& last = Row(zone_.DayStart(end), e);
  last.LongestHold = std::max(last.LongestHold, e.HeldSeconds);
  Seen(last, end);
}

void DayRollup::Add(const Event& e) {
  const std::pair<std::string, std::string> user{e.Pool, e.UserHash};
  if (e.Type == "take") {
    ClientDay& row = Row(zone_.DayStart(e.At), e);
    ++row.Takes;
    Seen(row, e.At);
    int64_t& holding = holding_[user];
    holding += e.Seats;
    row.PeakSeats = std::max(row.PeakSeats, holding);
  } else if (e.Type == "deny") {
    ClientDay& row = Row(zone_.DayStart(e.At), e);
    ++row.Denials;
    Seen(row, e.At);
  } else {  // drop, revoke, lapse
    Held(e);
    // Leases restored at start were never counted here.
    auto it = holding_.find(user);
    // The subtraction happens inside the condition; an entry at zero or below is erased, so no
    // negative count lowers a later peak.
    if (it != holding_.end() && (it->second -= e.Seats) <= 0) {
      holding_.erase(it);
    }
  }
}

std::vector<ClientDay> DayRollup::TakeEnded(int64_t now) {
  const int64_t today = zone_.DayStart(now);
  std::vector<ClientDay> ended;
  for (auto it = rows_.begin(); it != rows_.end();) {
    if (it->second.Day >= today) {
      ++it;
      continue;
    }
    ended.push_back(std::move(it->second));
    it = rows_.erase(it);
  }
  return ended;
}

std::vector<ClientDay> DayRollup::TakeAll() {
  std::vector<ClientDay> all = Pending();
  rows_.clear();
  return all;
}

std::vector<ClientDay> DayRollup::Pending() const {
  std::vector<ClientDay> all;
  all.reserve(rows_.size());
  for (const auto& [key, row] : rows_) all.push_back(row);
  return all;
}

}  // namespace corvane::usage
