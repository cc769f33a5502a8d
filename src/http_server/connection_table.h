// The server's table of open connections: what each one waits for and since
// when, so that a periodic sweep can close those that miss a deadline and,
// near the capacity, those idle longest and then the most stalled; the count
// per remote address behind the per-address cap; and the request body bytes
// each address has in flight. A connection's own steps touch only one atomic
// of its entry; the table's lock is taken when it arrives, when it leaves,
// for a body that does not come with its head, and by the sweep.
#ifndef CORVANE_HTTP_SERVER_CONNECTION_TABLE_H_
#define CORVANE_HTTP_SERVER_CONNECTION_TABLE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/platform.h"

namespace corvane::http_server {

using SteadyTime = std::chrono::steady_clock::time_point;

// What a connection waits for. kIdle (the first byte of the next request)
// has no deadline, but idle connections are the first closed near the
// capacity. kBusy (the handler, and an answer it holds back) has none and is
// never closed. The others have deadlines: kHandshake; kHead (the rest of a
// request head); kBody (the first 64 KiB of a body) and kBodyMore (each
// further 64 KiB); kWrite (each 64 KiB of an answer); kDrain (the bytes after
// a refused request). A connection that steps on re-enters its phase.
enum class Phase : uint8_t {
  kHandshake,
  kIdle,
  kHead,
  kBody,
  kBodyMore,
  kBusy,
  kWrite,
  kDrain,
};

struct ConnectionLimits {
  // Connections the server can hold. Past 90% of it the longest idle are
  // closed, then the most stalled, until fewer than 80% remain; below 10 the
  // two marks meet and nothing is closed.
  size_t capacity = 0;
  size_t per_address = 0;  // 0: no cap
  // Each 0: no deadline.
  std::chrono::milliseconds handshake{0};
  std::chrono::milliseconds head{0};
  std::chrono::milliseconds body{0};
  std::chrono::milliseconds body_step{0};
  std::chrono::milliseconds write_step{0};
  std::chrono::milliseconds drain{0};
  // Request body bytes one address may have in flight; 0: no bound.
  size_t body_bytes_per_address = 0;
};

class ConnectionTable {
  struct Entry;

 public:
  // Ends a connection the table gives up on; platform::InterruptSocket in
  // service. Called under the table's lock.
  using Interrupt = std::function<void(platform::SocketHandle)>;
  // Receives the warning line of a pressure episode; may be empty.
  using Warn = std::function<void(std::string_view)>;

  ConnectionTable(ConnectionLimits limits, Interrupt interrupt, Warn warn);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // A connection's entry. Dropping it (Leave or destruction) removes the
  // entry; do so before the socket is closed, so that the table never acts
  // on a descriptor that has been reused.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { Leave(); }

    explicit operator bool() const { return table_ != nullptr; }
    // The connection now waits for `phase`, from `now` on.
    void Enter(Phase phase, SteadyTime now = std::chrono::steady_clock::now());
    void Leave();

    // Counts `bytes` more of a request body against its address's bound on
    // body bytes in flight; false, counting nothing, when they would pass
    // it. Trusted proxies are not counted.
    bool HoldBody(size_t bytes);
    // Gives back all this connection holds; the table's lock is taken only
    // when it holds something.
    void ReleaseBody();

   private:
    friend class ConnectionTable;
    ConnectionTable* table_ = nullptr;
    std::list<Entry>::iterator entry_;
  };

  // Registers a new connection from `address` (canonical text) in `phase`.
  // Empty when the address already holds its cap; `exempt` (a trusted
  // proxy) is never capped. Near the capacity it relieves the pressure as
  // Sweep does (never closing the new one).
  Ticket Admit(platform::SocketHandle socket, std::string_view address,
               bool exempt, Phase phase, SteadyTime now);

  // Closes the connections past their deadline and, near the capacity, the
  // longest idle ones, then the stalled ones (waiting a second or more in a
  // phase with a deadline), those that have used the largest share of their
  // deadline first.
  void Sweep(SteadyTime now);

  // How often Sweep should run: a deadline is kept to within a quarter of
  // its length, and at least once a second.
  std::chrono::milliseconds SweepInterval() const;

  size_t size() const;

 private:
  struct Entry {
    platform::SocketHandle socket;
    std::string address;        // empty when not counted (trusted proxy)
    std::atomic<int64_t> mark;  // since (ms) * 8 + phase
    bool interrupted = false;
    size_t body_bytes = 0;  // held against the address's bound
  };
  // What one address holds.
  struct Usage {
    size_t connections = 0;
    size_t body_bytes = 0;
  };

  void Remove(std::list<Entry>::iterator entry);
  void ReleaseBodyLocked(Entry& entry);
  void InterruptLocked(Entry& entry);
  void RelieveLocked(const Entry* spare, SteadyTime now);
  std::chrono::milliseconds DeadlineOf(Phase phase) const;

  const ConnectionLimits limits_;
  const size_t high_;  // 90% of the capacity
  const size_t low_;   // 80% of the capacity
  const Interrupt interrupt_;
  const Warn warn_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;
  size_t interrupted_ = 0;  // entries ended but not yet removed
  std::unordered_map<std::string, Usage> per_address_;
  bool relieving_ = false;  // inside a pressure episode
};

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_CONNECTION_TABLE_H_
