// Logging set-up, the structured log operations and the plain logger.
//
// A log call formats its line in a buffer of the calling thread (the time
// stamp text is reused within a second) and hands the finished line to each
// output in turn; the outputs copy it into memory under a short lock and a
// flusher thread writes the batches. So a call on a request path costs about
// one copy, not a system call per output.
#include "services/logger/logger.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/path_text.h"
#include "platform/file_io.h"
#include "platform/platform.h"
#include "services/logger/output.h"
#include "services/logger/rolling_file.h"

namespace corvane::logger {
namespace fs = std::filesystem;
namespace {

constexpr int8_t kInitialLevel = static_cast<int8_t>(Level::kInfo);

// The outputs in feeding order: the file first, then standard output.
struct State {
  std::vector<std::unique_ptr<BufferedOutput>> outputs;
  std::unique_ptr<Flusher> flusher;
};

// Written by Configure before other threads log; never freed outside tests,
// so threads still logging during exit find it intact.
std::atomic<State*> state{nullptr};
std::atomic<bool> logging_enabled{false};
std::atomic<int8_t> log_level{kInitialLevel};
// Bumped to drop every thread's cached time stamp (tests change the zone).
std::atomic<uint64_t> stamp_generation{1};

// ---- White space: the ASCII set plus the other Unicode spaces, in UTF-8.

size_t SpaceLengthAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const unsigned c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  if (c != 0xE2) return 0;
  const unsigned c1 = b(1), c2 = b(2);
  if (c1 == 0x80 &&
      ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  }
  return c1 == 0x81 && c2 == 0x9F ? 3 : 0;  // U+205F
}

size_t TrailingSpaceLength(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    if (SpaceLengthAt(s, s.size() - k) == k) return k;
  }
  return 0;
}

// Trims white space at both ends of `text` from `from` on.
void TrimFrom(std::string& text, size_t from) {
  std::string_view rest = std::string_view(text).substr(from);
  size_t lead = 0;
  for (size_t k; lead < rest.size() && (k = SpaceLengthAt(rest, lead)) > 0;) {
    lead += k;
  }
  rest.remove_prefix(lead);
  for (size_t k; (k = TrailingSpaceLength(rest)) > 0;) rest.remove_suffix(k);
  // Moved by hand: g++ 12 at -O3 misreads erase() of a prefix as an overlap.
  std::memmove(text.data() + from, rest.data(), rest.size());
  text.erase(from + rest.size());
}

void AppendJoined(std::string& out, Parts parts) {
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out.push_back(' ');
    out.append(part);
    first = false;
  }
}

// ---- Time stamps.

// "[2024-05-01 14:03:07+02:00] " or "[2024-05-01 12:03:07Z] ".
size_t FormatStamp(int64_t now, char* out, size_t size) {
  const platform::LocalTimeInfo local = platform::LocalTime(now);
  const std::tm& tm = local.tm;
  int n = std::snprintf(out, size, "[%04d-%02d-%02d %02d:%02d:%02d",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  const int32_t offset_minutes = local.utc_offset_seconds / 60;
  if (offset_minutes == 0) {
    n += std::snprintf(out + n, size - n, "Z] ");
  } else {
    const int32_t m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    n += std::snprintf(out + n, size - n, "%c%02d:%02d] ",
                       offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  }
  return static_cast<size_t>(n);
}

// Local time conversion is slow; a thread keeps the text of its last second.
std::string_view Stamp(int64_t now) {
  thread_local struct {
    int64_t second = std::numeric_limits<int64_t>::min();
    uint64_t generation = 0;
    size_t size = 0;
    char text[80];
  } cache;
  const uint64_t generation = stamp_generation.load(std::memory_order_relaxed);
  if (cache.second != now || cache.generation != generation) {
    cache.size = FormatStamp(now, cache.text, sizeof cache.text);
    cache.second = now;
    cache.generation = generation;
  }
  return {cache.text, cache.size};
}

std::string_view Tag(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DBG";
    case Level::kInfo:
      return "INF";
    case Level::kWarning:
      return "WRN";
    case Level::kError:
      return "ERR";
  }
  return "???";
}

// The whole line, in a buffer the calling thread reuses.
std::string_view FormatLine(Level level, Parts parts) {
  thread_local std::string line;
  // One huge message must not pin its memory to the thread for good.
  if (line.capacity() > (1 << 16)) std::string().swap(line);
  line.clear();
  line.append(Stamp(clock::Now()));
  line.append(Tag(level));
  line.push_back(' ');
  const size_t message_at = line.size();
  AppendJoined(line, parts);
  TrimFrom(line, message_at);
  line.push_back('\n');
  return line;
}

// ---- Set-up.

fs::path LogDirectory(const std::string& directory,
                      const std::string& base_directory) {
  fs::path dir = path_text::Utf8ToPath(directory);
  if (dir.is_absolute()) return dir;
  return (path_text::Utf8ToPath(base_directory) / dir).lexically_normal();
}

void StartFlusher(State& s) {
  std::vector<BufferedOutput*> outputs;
  for (auto& output : s.outputs) outputs.push_back(output.get());
  s.flusher = std::make_unique<Flusher>(outputs);
  Flusher* flusher = s.flusher.get();
  for (BufferedOutput* output : outputs) {
    output->SetBuffered([flusher] { flusher->Wake(); });
  }
}

// From here on every line is written before its log call returns.
void WriteThrough(State& s) {
  for (auto& output : s.outputs) output->SetBuffered(nullptr);
}

void ShutDown(State* s) {
  if (s == nullptr) return;
  WriteThrough(*s);
  s->flusher.reset();
  delete s;
}

// Lines logged before or during exit still reach their outputs.
void FlushAtExit() {
  State* s = state.load(std::memory_order_acquire);
  if (s != nullptr) WriteThrough(*s);
}

}  // namespace

void Configure(int64_t level, bool console_enabled, bool /*no_color*/,
               bool file_enabled, std::string directory, int64_t max_backups,
               int64_t max_size_mb, bool run_as_service,
               std::string base_directory) {
  auto s = std::make_unique<State>();
  if (file_enabled) {
    const fs::path dir = LogDirectory(directory, base_directory);
    auto file = newRollingFile(dir / kLogFileName, max_backups, max_size_mb);
    if (file) {
      s->outputs.push_back(std::move(*file));
    } else {
      PlainLogLine("ERR Failed to create the logs directory!",
                   file.error().message);
    }
  }
  const bool console = console_enabled && !run_as_service;
  if (console) s->outputs.push_back(std::make_unique<ConsoleOutput>());
  StartFlusher(*s);
  ShutDown(state.exchange(s.release(), std::memory_order_acq_rel));
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit(FlushAtExit); });
  SetLogLevel(level);
  logging_enabled.store(console || file_enabled, std::memory_order_release);
}

void SetLogLevel(int64_t level) {
  const int64_t clamped =
      std::clamp<int64_t>(level, std::numeric_limits<int8_t>::min(),
                          std::numeric_limits<int8_t>::max());
  log_level.store(static_cast<int8_t>(clamped), std::memory_order_relaxed);
}

bool loggingEnabled() {
  return logging_enabled.load(std::memory_order_acquire);
}

std::string getMessage(Parts parts) {
  std::string out;
  AppendJoined(out, parts);
  TrimFrom(out, 0);
  return out;
}

void Log(Level level, Parts parts) {
  if (!logging_enabled.load(std::memory_order_acquire)) return;
  if (static_cast<int8_t>(level) < log_level.load(std::memory_order_relaxed)) {
    return;
  }
  State* s = state.load(std::memory_order_acquire);
  if (s == nullptr || s->outputs.empty()) return;
  const std::string_view line = FormatLine(level, parts);
  // Feeding stops at the first output that refuses the line.
  for (auto& output : s->outputs) {
    Status<> written = output->Write(line);
    if (!written) {
      ReportWriteFailure(written.error());
      return;
    }
  }
}

void PlainLog(Parts parts) {
  const platform::LocalTimeInfo local = platform::LocalTime(clock::Now());
  const std::tm& tm = local.tm;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  AppendJoined(line, parts);
  line.push_back('\n');
  // Nowhere left to report a failure of the error stream itself.
  (void)platform::WriteStd(platform::StdStream::kErr, line);
}

void Flush() {
  State* s = state.load(std::memory_order_acquire);
  if (s == nullptr) return;
  for (auto& output : s->outputs) output->Flush();
}

void ResetForTesting() {
  logging_enabled.store(false);
  log_level.store(kInitialLevel);
  ShutDown(state.exchange(nullptr));
  stamp_generation.fetch_add(1);
}

}  // namespace corvane::logger
