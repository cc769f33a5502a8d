// Buffered outputs, standard output and the flusher thread.
#include "services/logger/output.h"

#include <utility>

#include "platform/file_io.h"
#include "services/logger/logger.h"

namespace corvane::logger {

// Collects whole log lines in memory and writes them out in batches, normally from a background
// thread. Write appends under mu_ alone while the output is buffered, below the pending cap and
// ready for the line; otherwise WriteSlow also takes io_mu_, makes room and, when unbuffered or at
// the cap, writes at once. The line that ends an empty pending_ calls wake_, which can signal a
// Flusher; its thread waits a short delay and flushes its outputs. Flush holds io_mu_ for the
// whole write but mu_ just for the swap, so batches stay in order while appends go on.
Status<> BufferedOutput::Write(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    if (wake_ && pending_.size() < kMaxPending && ReadyLocked(line.size())) {
      const bool was_empty = pending_.empty();
      pending_.append(line);
      AppendedLocked(line.size());
      if (was_empty) wake_();
      return {};
    }
  }
  return WriteSlow(line);
}

// Opening, rotation, refusal, write-through and back-pressure all come here.
Status<> BufferedOutput::WriteSlow(std::string_view line) {
  std::lock_guard io(io_mu_);
  std::lock_guard lock(mu_);
  // Asked again, as another thread may have opened or rotated the output since Write let go of
  // mu_.
  if (!ReadyLocked(line.size())) {
    Result<Room> room = PrepareLocked(line.size());
    if (!room) return room.error();
    if (*room == Room::kNone) return {};
  }
  const bool was_empty = pending_.empty();
  pending_.append(line);
  AppendedLocked(line.size());
  if (!wake_ || pending_.size() >= kMaxPending) return DrainLocked();
  if (was_empty) wake_();
  return {};
}

Status<> BufferedOutput::DrainLocked() {
  if (pending_.empty()) return {};
  Status<> written = WriteOut(pending_);
  // Cleared after a failed write too: those lines are dropped, not retried.
  pending_.clear();
  return written;
}

void BufferedOutput::Flush() {
  std::lock_guard io(io_mu_);
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return;
    writing_.swap(pending_);
  }
  Status<> written = WriteOut(writing_);
  writing_.clear();
  NoteWriteLocked(written);
}

void BufferedOutput::NoteWriteLocked(const Status<>& written) {
  // Each failed write is said: a batch at most every few milliseconds.
  if (!written) ReportWriteFailure(written.error());
}

void BufferedOutput::SetBuffered(std::function<void()> wake) {
  std::lock_guard io(io_mu_);
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
  if (wake_) return;
  NoteWriteLocked(DrainLocked());
}

Status<> ConsoleOutput::WriteOut(std::string_view bytes) {
  return platform::WriteStd(platform::StdStream::kOut, bytes);
}

Flusher::Flusher(std::vector<BufferedOutput*> outputs)
    : outputs_(std::move(outputs)), thread_([this] { Run(); }) {}

Flusher::~Flusher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
  // The thread has ended, but lines may have come in since its last flush.
  FlushAll();
}

void Flusher::Wake() {
  std::lock_guard lock(mu_);
  if (signalled_) return;
  signalled_ = true;
  cv_.notify_one();
}

void Flusher::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return signalled_ || stop_; });
    if (stop_) return;
    // Let the batch fill; lines arriving meanwhile do not wake us again.
    cv_.wait_for(lock, kBatchDelay, [this] { return stop_; });
    // Cleared before the flush, so a Wake during it brings one more round.
    signalled_ = false;
    lock.unlock();
    FlushAll();
    lock.lock();
  }
}

void Flusher::FlushAll() {
  for (BufferedOutput* output : outputs_) output->Flush();
}

void ReportWriteFailure(const Error& error) {
  PlainLogLine("ERR Failed to write a log line:", error.message);
}

void ReportOpenFailure(const Error& error) {
  PlainLogLine("ERR Failed to open the log file!", error.message);
}

}  // namespace corvane::logger
