// What the program needs from the operating system, behind one header.
// Implementations: platform_posix.cc and platform_windows.cc, over the
// shared close_requests.cc and process_exit.cc; the log's file calls are in
// file_io.h.
#ifndef CORVANE_PLATFORM_PLATFORM_H_
#define CORVANE_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/file_io.h"

namespace corvane::platform {

// Absolute path of the running executable.
std::filesystem::path ExecutablePath();

// Calls `handler` once, on a thread of its own, at the first interrupt or
// termination request (SIGINT/SIGTERM; the console control events on
// Windows). Later requests are ignored while the handler runs.
void OnCloseRequest(std::function<void()> handler);

// Blocks until the next interrupt or termination request and takes it over:
// the OnCloseRequest handler does not run for it, and later requests are
// ignored. Lets a service run in the foreground stop through its own path.
// Like OnCloseRequest, first call it (or OnCloseRequest) before other
// threads start, so that no other thread receives the signals.
void WaitForCloseRequest();

// Calls `handler` at each request to reload the configuration: SIGHUP on
// POSIX (fed by the close requests' signal thread, so call this or
// OnCloseRequest before other threads start); on Windows the service's
// parameters-changed control, which calls NotifyReloadRequest. The handler
// must return quickly. A request that comes before there is a handler runs
// it once it is set.
void OnReloadRequest(std::function<void()> handler);
void NotifyReloadRequest();

// The process arguments as UTF-8 texts, argv[0] included (Windows reads the
// wide command line, since argv holds them in the ANSI code page).
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Replaces a file so that a crash leaves either the old or the new one,
// never a mix, with contents written piece by piece as they are made, so
// that a list of hundreds of megabytes is never whole in memory: Open makes
// a temp file in the same directory, Write appends to it, Commit flushes,
// syncs, renames it over the target and syncs the directory. Each step
// fails with its name and the OS text. The temp file is created
// exclusively under a fresh name (never through a planted link) with
// kPrivateFileMode, narrowed to the old file's mode; after the rename the
// temp files of earlier crashes are removed, so two replacements of one
// target must not run at once. A failed Write or Commit removes the temp
// file, as does destruction without a Commit (an exception while the
// contents were made): the target stays as it was.
class DurableReplacement {
 public:
  static Result<DurableReplacement> Open(const std::filesystem::path& target);
  DurableReplacement(DurableReplacement&& other) noexcept;
  DurableReplacement& operator=(DurableReplacement&& other) noexcept;
  ~DurableReplacement();

  // Appends `bytes`. After a failure nothing more can be written.
  Status<> Write(std::string_view bytes);
  // Puts the written file in the target's place. Once only.
  Status<> Commit();

 private:
  DurableReplacement(std::filesystem::path target, std::filesystem::path tmp,
                     NativeFile file)
      : target_(std::move(target)), tmp_(std::move(tmp)), file_(file) {}
  // Closes and removes the temp file, if still open.
  void Abandon() noexcept;
  // The error of `step` (read before anything else can change it), after
  // abandoning the temp file.
  Error Fail(const char* step);

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  NativeFile file_ = kNoFile;  // kNoFile once committed or abandoned
  uint64_t written_ = 0;
  uint64_t flushed_ = 0;  // bytes whose write-back has been started
};

// `contents` as the new `target`, through a DurableReplacement.
Status<> ReplaceFileDurably(const std::filesystem::path& target,
                            std::string_view contents);

// The process's exit path for every end other than main's own return: main
// installs it first thing (it writes out the log, then calls ExitNow), and
// code that must end the process while other threads may still work (the
// close handler, a listen failure, main's last-resort catch, a close request
// nobody listens for) calls EndProcess, which takes it. Until one is
// installed EndProcess is ExitNow.
using ExitPath = void (*)(int code);
// The codes of the ends the platform makes on its own, from the caller's
// table of exit codes (installed with the path; 0 until then).
struct OwnExitCodes {
  // A close request nobody listens for (POSIX): this plus the signal.
  int signalled = 0;
  // A crash the last-resort filter caught (Windows).
  int crashed = 0;
};
void SetExitPath(ExitPath path, OwnExitCodes codes);
[[noreturn]] void EndProcess(int code);

// The primitive at the end of the exit path: flushes the standard streams
// and ends the process at once with `code`, running no destructors or exit
// handlers, since other threads may hold any lock.
[[noreturn]] void ExitNow(int code);

// Installs last-resort crash reporting (Windows: no debugger pop-up).
void InstallCrashHandler();

// Hands memory that was freed back to the system where the allocator keeps
// it (glibc), so that a large passing use does not stay resident.
void ReleaseFreedMemory();

// Asks the system to back [start, start + bytes), a large buffer about to
// be filled, with huge pages where it can: one of hundreds of megabytes
// otherwise takes a page fault per 4 KiB, which on a virtual machine costs
// more than filling it. Nothing where the system has no such advice.
void PreferHugePages(void* start, size_t bytes);

// The process's resources as a metrics scrape reports them; a value the
// system does not give is 0.
struct ProcessUsage {
  int64_t ResidentBytes = 0;
  double CpuSeconds = 0;  // user plus system
  int64_t OpenFiles = 0;  // descriptors (Windows: handles)
  double StartTime = 0;   // Unix seconds
};
ProcessUsage ReadProcessUsage();

// `t` broken down in the local time zone (thread-safe), with the zone's
// offset east of UTC at that moment. A time the C library cannot convert
// gets the fields it left and a zero offset.
struct LocalTimeInfo {
  std::tm tm{};
  int utc_offset_seconds = 0;
};
LocalTimeInfo LocalTime(std::time_t t);

// The socket option a listening socket sets before it binds: on Windows
// exclusive use of the address, so that no other process can bind the same
// port while we listen; elsewhere address reuse, so that a restart binds at
// once while old connections linger in TIME_WAIT.
struct SocketOption {
  int level;
  int name;
  int value;
};
SocketOption ListenSocketOption();

// Raises the soft limit on open descriptors to the hard limit, so that the
// server's own connection cap, not a default of about a thousand, decides
// how many clients fit. Answers the soft limit in force afterwards; 0 where
// the system sets no such limit per process (Windows).
size_t RaiseDescriptorLimit();

// The processors this process may run on (its affinity: taskset, a
// service's CPU set, a container's), at least 1. The machine may have more;
// threads beyond these would only take turns.
size_t UsableProcessorCount();

// This machine's name, for telling an administrator which server holds a
// shared directory; empty when the system gives none.
std::string HostName();
// This process's id.
uint64_t ProcessId();

// Lowers the calling thread's scheduling priority, for background work
// (the periodic save) that must not take turns with request threads on a
// busy processor as an equal. Failures are ignored.
void LowerThisThreadPriority();

// Lets the calling thread, when woken, wait for the running thread's turn
// to end instead of taking the processor from it at once: for the journal,
// whose wake-ups mid-request would each cost two switches while the
// request threads gather the rest of its group. Failures are ignored.
void WaitForTurnWhenWoken();

// Lowers the calling thread's priority below the serving threads': for the
// threads that build long admin answers, which must give way to takes and
// renews on a busy processor yet still get their share of an idle one.
// Failures are ignored.
void LowerThreadPriority();

// The soft limit on open descriptors; 0 where there is none (Windows).
size_t DescriptorLimit();

// A socket as the system names it (a descriptor, or a SOCKET on Windows).
using SocketHandle = std::uintptr_t;

// Ends the connection of `socket` from any thread, while another thread may
// wait on it: a pending read or write completes with an error or the end of
// the stream, and later ones fail. Its owner still closes it; the caller
// makes sure it is not closed meanwhile.
void InterruptSocket(SocketHandle socket);

// Lets `socket` hold at most about `bytes` written but not yet sent (the
// peer's window is full) before a write waits, so that a client which
// takes nothing keeps little of the system's memory; the send buffer still
// grows with the link. 0 leaves the system's bound. Where the system has no
// such bound (Windows) it does nothing.
void LimitUnsentBytes(SocketHandle socket, size_t bytes);

}  // namespace corvane::platform

#endif  // CORVANE_PLATFORM_PLATFORM_H_
