// What a log call costs a request path: one info line with a client address,
// to the log file, to standard output (sent to /dev/null here) or to both,
// from one and two threads. Process CPU time is measured, so the flusher
// thread's writes are counted too. WriteSyscallPerLine is the reference of
// an unbuffered design: one write() per line to a file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "services/logger/logger.h"

namespace {
namespace fs = std::filesystem;
namespace logger = corvane::logger;

fs::path BenchDir() {
  return fs::temp_directory_path() /
         ("corvane_logger_bench_" + std::to_string(::getpid()));
}

int saved_stdout = -1;

void Start(bool file, bool console) {
  logger::ResetForTesting();
  fs::remove_all(BenchDir());
  if (console) {
    saved_stdout = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  logger::Configure(1, console, true, file, BenchDir().string(), 10, 1, false,
                    "");
}

void Stop(const benchmark::State&) {
  logger::Flush();
  logger::ResetForTesting();
  if (saved_stdout >= 0) {
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    saved_stdout = -1;
  }
  fs::remove_all(BenchDir());
}

void FileOnly(const benchmark::State&) { Start(true, false); }
void ConsoleOnly(const benchmark::State&) { Start(false, true); }
void FileAndConsole(const benchmark::State&) { Start(true, true); }

void BM_LogInfo(benchmark::State& state) {
  for (auto _ : state) {
    logger::LogInfo("Renew floating license request from IP address:",
                    "192.168.100.23");
  }
  state.SetItemsProcessed(state.iterations());
}

// A debug line below the configured level: the cost of a filtered call.
void BM_LogDebugFiltered(benchmark::State& state) {
  for (auto _ : state) {
    logger::LogDebug("Renew floating license request from IP address:",
                     "192.168.100.23");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteSyscallPerLine(benchmark::State& state) {
  const fs::path path = fs::temp_directory_path() /
                        ("corvane_write_bench_" + std::to_string(::getpid()));
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0644);
  const std::string line =
      "[2024-05-01 14:03:07+02:00] INF Renew floating license request from IP "
      "address: 192.168.100.23\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
  fs::remove(path);
  state.SetItemsProcessed(state.iterations());
}

#define LOG_BENCH(fn, setup, label) \
  BENCHMARK(fn)                     \
      ->Name(#fn "/" label)         \
      ->Setup(setup)                \
      ->Teardown(Stop)              \
      ->Threads(1)                  \
      ->Threads(2)                  \
      ->UseRealTime()               \
      ->MeasureProcessCPUTime()

LOG_BENCH(BM_LogInfo, FileOnly, "file");
LOG_BENCH(BM_LogInfo, ConsoleOnly, "console");
LOG_BENCH(BM_LogInfo, FileAndConsole, "file+console");
LOG_BENCH(BM_LogDebugFiltered, FileAndConsole, "file+console");
BENCHMARK(BM_WriteSyscallPerLine)
    ->Threads(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
