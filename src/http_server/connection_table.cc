// The connection table: admission with the per-address cap, the body bytes
// in flight per address, the deadline sweep and the relief of pressure by
// closing the longest idle connections, then the most stalled.
#include "http_server/connection_table.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace corvane::http_server {
namespace {

using std::chrono::milliseconds;

// Phase and start time share one integer, so a single store replaces both and a sweep never pairs
// a new phase with an old start. The phase fills the three low bits, which its eight values use
// up. The time sits above it, so of two marks in the same phase the smaller is the older. For
// example, kHead (2) since 5000 ms gives 40002.
int64_t Encode(Phase phase, SteadyTime since) {
  const int64_t ms =
      std::chrono::duration_cast<milliseconds>(since.time_since_epoch())
          .count();
  return ms * 8 + static_cast<int64_t>(phase);
}

Phase PhaseOf(int64_t mark) { return static_cast<Phase>(mark & 7); }

// The shift drops the phase: 40002 >> 3 is 5000. Anything below a millisecond was already lost in
// Encode.
SteadyTime SinceOf(int64_t mark) { return SteadyTime(milliseconds(mark >> 3)); }

// A connection that has waited less than this since its last step is not
// stalled: pressure does not end requests on their way.
constexpr milliseconds kStalledAfter(1000);

}  // namespace

// The marks are worked out from tens and remainder apart, so a huge capacity does not overflow in
// a multiplication by 9. Capacity 25 gives 18 + 4 = 22 and 16 + 4 = 20; capacity 5 gives 4 for
// both, which turns relief off.
ConnectionTable::ConnectionTable(ConnectionLimits limits, Interrupt interrupt,
                                 Warn warn)
    : limits_(limits),
      high_(limits.capacity / 10 * 9 + limits.capacity % 10 * 9 / 10),
      low_(limits.capacity / 10 * 8 + limits.capacity % 10 * 8 / 10),
      interrupt_(std::move(interrupt)),
      warn_(std::move(warn)) {}

ConnectionTable::Ticket::Ticket(Ticket&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), entry_(other.entry_) {}

ConnectionTable::Ticket& ConnectionTable::Ticket::operator=(
    Ticket&& other) noexcept {
  if (this != &other) {
    // The entry held so far must leave first; once entry_ is overwritten nothing could remove it,
    // and it would go on counting against its address.
    Leave();
    table_ = std::exchange(other.table_, nullptr);
    entry_ = other.entry_;
  }
  return *this;
}

// Takes no lock: list nodes stay put while others come and go, and the mark alone carries all that
// the sweep reads, so relaxed order is enough.
void ConnectionTable::Ticket::Enter(Phase phase, SteadyTime now) {
  if (table_ == nullptr) return;
  entry_->mark.store(Encode(phase, now), std::memory_order_relaxed);
}

void ConnectionTable::Ticket::Leave() {
  if (table_ == nullptr) return;
  // Clearing table_ before the removal makes a second Leave, or the destructor after one, do
  // nothing.
  std::exchange(table_, nullptr)->Remove(entry_);
}

bool ConnectionTable::Ticket::HoldBody(size_t bytes) {
  if (table_ == nullptr || entry_->address.empty()) return true;
  const size_t bound = table_->limits_.body_bytes_per_address;
  if (bound == 0) return true;
  std::lock_guard lock(table_->mu_);
  Usage& usage = table_->per_address_[entry_->address];
  // Subtracting from the bound avoids an overflow of the sum; it cannot wrap, as the bytes held
  // never pass the bound. With a bound of 100 and 60 held, 41 is refused and 40 fits.
  if (bytes > bound - usage.body_bytes) return false;
  usage.body_bytes += bytes;
  entry_->body_bytes += bytes;
  return true;
}

// The entry's count is written under the lock, but only from the
// connection's own steps, which are the ones that read it here.
void ConnectionTable::Ticket::ReleaseBody() {
  if (table_ == nullptr || entry_->body_bytes == 0) return;
  std::lock_guard lock(table_->mu_);
  table_->ReleaseBodyLocked(*entry_);
}

ConnectionTable::Ticket ConnectionTable::Admit(platform::SocketHandle socket,
                                               std::string_view address,
                                               bool exempt, Phase phase,
                                               SteadyTime now) {
  std::lock_guard lock(mu_);
  Ticket ticket;
  std::string counted;
  // With only the body bound set, connections are still counted, because the count decides when
  // the address's record can be erased.
  if (!exempt &&
      (limits_.per_address != 0 || limits_.body_bytes_per_address != 0)) {
    // This may create the record, but a refusal needs a count of at least one, so it never leaves
    // an empty record behind.
    size_t& count = per_address_[std::string(address)].connections;
    if (limits_.per_address != 0 && count >= limits_.per_address) {
      return ticket;
    }
    ++count;
    counted = address;
  }
  Entry& entry = entries_.emplace_back();
  entry.socket = socket;
  entry.address = std::move(counted);
  entry.mark.store(Encode(phase, now), std::memory_order_relaxed);
  ticket.table_ = this;
  ticket.entry_ = std::prev(entries_.end());
  RelieveLocked(&entry, now);
  return ticket;
}

void ConnectionTable::Remove(std::list<Entry>::iterator entry) {
  std::lock_guard lock(mu_);
  // An interrupted entry was already left out of the open count, so both numbers drop together.
  if (entry->interrupted) --interrupted_;
  if (!entry->address.empty()) {
    // Must come before the record is erased: the release looks it up with operator[], which would
    // create it anew.
    ReleaseBodyLocked(*entry);
    auto it = per_address_.find(entry->address);
    if (--it->second.connections == 0) per_address_.erase(it);
  }
  entries_.erase(entry);
  // Only falling below the lower mark ends the episode; hovering between the marks brings no
  // second warning.
  if (relieving_ && entries_.size() - interrupted_ < low_) relieving_ = false;
}

void ConnectionTable::ReleaseBodyLocked(Entry& entry) {
  if (entry.body_bytes == 0) return;
  per_address_[entry.address].body_bytes -= entry.body_bytes;
  entry.body_bytes = 0;
}

void ConnectionTable::Sweep(SteadyTime now) {
  std::lock_guard lock(mu_);
  for (Entry& entry : entries_) {
    // An ended entry stays listed until its ticket leaves; skipping it keeps interrupted_ exact.
    if (entry.interrupted) continue;
    const int64_t mark = entry.mark.load(std::memory_order_relaxed);
    const milliseconds deadline = DeadlineOf(PhaseOf(mark));
    if (deadline.count() > 0 && now - SinceOf(mark) >= deadline) {
      InterruptLocked(entry);
    }
  }
  // Runs after the deadlines, so connections just ended already ease the pressure.
  RelieveLocked(nullptr, now);
}

// Marks the entry but leaves its removal to the ticket. The callback runs with mu_ held, so it
// must not drop a ticket or call back into the table: the mutex is not recursive.
void ConnectionTable::InterruptLocked(Entry& entry) {
  entry.interrupted = true;
  ++interrupted_;
  interrupt_(entry.socket);
}

// Connections already ended no longer count: they are on their way out.
// The idle go first, the longest idle first: a client reopens one without
// losing a request. Then the stalled, by the share of their deadline used
// (in millionths: a millisecond apart at 30 s), largest first.
void ConnectionTable::RelieveLocked(const Entry* spare, SteadyTime now) {
  if (low_ >= high_) return;
  const size_t open = entries_.size() - interrupted_;
  if (open < high_) return;
  if (!relieving_) {
    relieving_ = true;
    if (warn_) {
      warn_("Open connections near the limit (" + std::to_string(open) +
            " of " + std::to_string(limits_.capacity) +
            "): closing the longest idle ones, then the most stalled");
    }
  }
  // The keys are copies of the marks, since connections may step on during the selection and a
  // changing key would upset the order.
  std::vector<std::pair<int64_t, Entry*>> idle;
  std::vector<std::pair<int64_t, Entry*>> stalled;
  for (Entry& entry : entries_) {
    if (entry.interrupted || &entry == spare) continue;
    const int64_t mark = entry.mark.load(std::memory_order_relaxed);
    if (PhaseOf(mark) == Phase::kIdle) {
      idle.emplace_back(mark, &entry);
      continue;
    }
    const milliseconds deadline = DeadlineOf(PhaseOf(mark));
    const auto waited =
        std::chrono::duration_cast<milliseconds>(now - SinceOf(mark));
    if (deadline.count() > 0 && waited >= kStalledAfter) {
      // Negated so that the smallest key goes first, as with the idle marks. 3200 ms of 4 s gives
      // -800000 and goes before 3500 ms of 5 s, at -700000.
      stalled.emplace_back(-waited.count() * 1000000 / deadline.count(),
                           &entry);
    }
  }
  // The extra one brings the count below the lower mark, not onto it: with capacity 100 and 90
  // open, 11 go and 79 stay.
  size_t excess = open - low_ + 1;
  for (auto* candidates : {&idle, &stalled}) {
    const size_t n = std::min(excess, candidates->size());
    // Only the first n matter, not their order among themselves, so a full sort is not needed.
    // When n is the whole list, this does nothing.
    std::nth_element(candidates->begin(), candidates->begin() + n,
                     candidates->end());
    for (size_t i = 0; i < n; ++i) InterruptLocked(*(*candidates)[i].second);
    // The stalled make up only what the idle could not. If both fall short, the rest stays open
    // and a later sweep or admission tries again.
    excess -= n;
  }
}

// Zero means no deadline, whether by phase or by configuration; callers test for it before
// comparing or dividing.
milliseconds ConnectionTable::DeadlineOf(Phase phase) const {
  switch (phase) {
    case Phase::kHandshake:
      return limits_.handshake;
    case Phase::kHead:
      return limits_.head;
    case Phase::kBody:
      return limits_.body;
    case Phase::kBodyMore:
      return limits_.body_step;
    case Phase::kWrite:
      return limits_.write_step;
    case Phase::kDrain:
      return limits_.drain;
    case Phase::kIdle:
    case Phase::kBusy:
      break;
  }
  return milliseconds(0);
}

// A quarter of the shortest deadline set, held between 10 ms and 1 s: 1 s gives 250 ms, while 20
// ms would give 5 and is raised to 10.
milliseconds ConnectionTable::SweepInterval() const {
  milliseconds shortest(1000);
  for (milliseconds d :
       {limits_.handshake, limits_.head, limits_.body, limits_.body_step,
        limits_.write_step, limits_.drain}) {
    if (d.count() > 0) shortest = std::min(shortest, d / 4);
  }
  return std::max(shortest, milliseconds(10));
}

// Includes interrupted entries whose tickets have not left yet, unlike the open count used for
// relief.
size_t ConnectionTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace corvane::http_server
