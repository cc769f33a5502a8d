// The server's table of open connections: what each one waits for and since
// when, so that a periodic sweep can close those that miss a deadline and,
// near the capacity, those idle longest; and the count per remote address
// behind the per-address cap. A connection's own steps touch only one atomic
// of its entry; the table's lock is taken when it arrives, when it leaves
// and by the sweep.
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
// has no deadline, but idle connections are the ones closed near the
// capacity; kHandshake, kHead (the rest of a request head) and kDrain (the
// bytes after a refused request) have deadlines; kBusy (a body, the
// handler, the answer) has neither.
enum class Phase : uint8_t { kHandshake, kIdle, kHead, kBusy, kDrain };

struct ConnectionLimits {
  // Connections the server can hold. Past 90% of it the longest idle are
  // closed until fewer than 80% remain; below 10 the two marks meet and
  // nothing is closed.
  size_t capacity = 0;
  size_t per_address = 0;  // 0: no cap
  std::chrono::milliseconds handshake{0};
  std::chrono::milliseconds head{0};
  std::chrono::milliseconds drain{0};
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

   private:
    friend class ConnectionTable;
    ConnectionTable* table_ = nullptr;
    std::list<Entry>::iterator entry_;
  };

  // Registers a new connection from `address` (canonical text) in `phase`.
  // Empty when the address already holds its cap; `exempt` (a trusted
  // proxy) is never capped. Near the capacity it closes the longest idle
  // connections (never the new one).
  Ticket Admit(platform::SocketHandle socket, std::string_view address,
               bool exempt, Phase phase, SteadyTime now);

  // Closes the connections past their deadline and, near the capacity, the
  // longest idle ones.
  void Sweep(SteadyTime now);

  // How often Sweep should run: a deadline is kept to within a quarter of
  // its length, and at least once a second.
  std::chrono::milliseconds SweepInterval() const;

  size_t size() const;

 private:
  struct Entry {
    platform::SocketHandle socket;
    std::string address;        // empty when not counted against a cap
    std::atomic<int64_t> mark;  // since (ms) * 8 + phase
    bool interrupted = false;
  };

  void Remove(std::list<Entry>::iterator entry);
  void InterruptLocked(Entry& entry);
  void RelieveLocked(const Entry* spare);
  std::chrono::milliseconds DeadlineOf(Phase phase) const;

  const ConnectionLimits limits_;
  const size_t high_;  // 90% of the capacity
  const size_t low_;   // 80% of the capacity
  const Interrupt interrupt_;
  const Warn warn_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;
  size_t interrupted_ = 0;  // entries ended but not yet removed
  std::unordered_map<std::string, size_t> per_address_;
  bool relieving_ = false;  // inside a pressure episode
};

}  // namespace corvane::http_server

#endif  // CORVANE_HTTP_SERVER_CONNECTION_TABLE_H_
