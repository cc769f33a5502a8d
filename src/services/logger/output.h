// Where log lines go. An output takes whole lines; the buffered form keeps
// lines in memory under a short lock and hands them to the operating system
// in batches, so a log call on a busy request path costs a copy, not a
// system call. The flusher is the thread that moves those batches.
#ifndef CORVANE_SERVICES_LOGGER_OUTPUT_H_
#define CORVANE_SERVICES_LOGGER_OUTPUT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

namespace corvane::logger {

class Output {
 public:
  virtual ~Output() = default;
  // Takes one whole line. A refused line is not written at all.
  virtual Status<> Write(std::string_view line) = 0;
  // Hands every accepted line to the operating system.
  virtual void Flush() = 0;
};

// Appends under `mu_`; bytes move to the operating system under `io_mu_`
// (always taken first), so appenders never wait for a write in progress.
class BufferedOutput : public Output {
 public:
  Status<> Write(std::string_view line) final;
  void Flush() final;

  // With `wake`, accepted lines stay in memory until Flush and `wake` is
  // called whenever the memory stops being empty. Without it (the initial
  // state) every line is written before Write returns.
  void SetBuffered(std::function<void()> wake);

 protected:
  // What PrepareLocked did about a line that did not fit as things stand.
  enum class Room {
    kMade,
    // The output cannot take lines now (its file cannot be opened): the
    // line is dropped here and still goes on to the outputs after this one.
    kNone,
  };

  // Under mu_: true when `n` more bytes can be appended as things stand.
  virtual bool ReadyLocked(size_t n) const = 0;
  // Under both locks: make room for `n` more bytes (open, rotate), find
  // that there is none, or refuse the line.
  virtual Result<Room> PrepareLocked(size_t n) = 0;
  // Under mu_: `n` bytes were appended.
  virtual void AppendedLocked(size_t n) = 0;
  // Under io_mu_: hand `bytes` to the operating system.
  virtual Status<> WriteOut(std::string_view bytes) = 0;

  // Under both locks: writes what is pending now, e.g. before a rotation.
  Status<> DrainLocked();
  // Under io_mu_: reports a failed write of pending lines, one line for
  // each failed batch.
  void NoteWriteLocked(const Status<>& written);

 private:
  Status<> WriteSlow(std::string_view line);

  // Beyond this much pending text the appender writes it itself, so a
  // stalled disk slows logging instead of growing memory without bound.
  static constexpr size_t kMaxPending = 1 << 20;

  std::mutex io_mu_;
  std::mutex mu_;
  std::string pending_;         // mu_
  std::function<void()> wake_;  // both locks to change, either to read
  std::string writing_;         // io_mu_: the batch in flight
};

// Standard output.
class ConsoleOutput final : public BufferedOutput {
 protected:
  bool ReadyLocked(size_t) const override { return true; }
  Result<Room> PrepareLocked(size_t) override { return Room::kMade; }
  void AppendedLocked(size_t) override {}
  Status<> WriteOut(std::string_view bytes) override;
};

// Flushes the outputs a short delay after the first line of a batch, so a
// busy logger wakes this thread once per batch rather than once per line.
// Each batch costs two wake-ups and a write whatever its size; 10 ms keeps
// lines prompt for a reader and batches large under load.
class Flusher {
 public:
  static constexpr std::chrono::milliseconds kBatchDelay{10};

  explicit Flusher(std::vector<BufferedOutput*> outputs);
  ~Flusher();  // stops the thread and flushes
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  void Wake();

 private:
  void Run();
  void FlushAll();

  std::vector<BufferedOutput*> outputs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;  // mu_
  bool stop_ = false;       // mu_
  std::thread thread_;
};

// One line on standard error about a line that could not be written.
void ReportWriteFailure(const Error& error);
// One line on standard error about a log file that could not be opened.
void ReportOpenFailure(const Error& error);

}  // namespace corvane::logger

#endif  // CORVANE_SERVICES_LOGGER_OUTPUT_H_
