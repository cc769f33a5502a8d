// POSIX side of the platform layer.
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#include <sched.h>
#endif
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/close_requests.h"
#include "platform/platform.h"
#include "platform/private_files.h"

namespace corvane::platform {

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::absolute("corvane");
  return p;
}

// The POSIX hook of the close requests (and of the reload requests): the
// signals are blocked in this thread (and so in every thread started after
// it) and waited for on one thread of our own, so the handler may lock, log
// and save freely.
void StartCloseRequestSource() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);  // a reload, not an end
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGHUP) {
          NotifyReloadRequest();
          continue;
        }
        if (ProcessCloseRequests().Dispatch() ==
            CloseRequests::Outcome::kUnheard) {
          // Nobody listens: end as the signal would.
          EndProcess(InstalledExitCodes().signalled + sig);
        }
      }
    }).detach();
  });
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

namespace {
std::string OsText(const char* step) {
  return std::string(step) + ": " + std::strerror(errno);
}

// A saved list of hundreds of megabytes is handed to the disk as it is
// written, a step at a time, instead of all at the final fsync: with
// ordered data a sync of any other file (the journal's, every few
// milliseconds) would otherwise wait for the whole list to reach the disk,
// and on a disk with a write cache each sync is a cache flush that waits
// for whatever is in flight. Small steps keep that wait short: with 4 MiB
// the 99th percentile of renews at a million leases was 10-13 ms during a
// save, with 256 KiB 3.5-3.9 ms, for 15% more CPU in the save.
constexpr size_t kWriteBackStep = 256 << 10;

// Starts the write-back of the bytes from `*flushed` to `written` once
// there are a step's worth, then waits for the step before: at most two
// steps are ever in flight or dirty.
void StartWriteBack(int fd, uint64_t* flushed, uint64_t written) {
#if defined(__linux__)
  if (written - *flushed < kWriteBackStep) return;
  const auto from = static_cast<off64_t>(*flushed);
  (void)::sync_file_range(fd, from, static_cast<off64_t>(written - *flushed),
                          SYNC_FILE_RANGE_WRITE);
  if (from > 0) {
    // Offset 0 and length 0 name the whole file: only the part before.
    (void)::sync_file_range(fd, 0, from,
                            SYNC_FILE_RANGE_WAIT_BEFORE |
                                SYNC_FILE_RANGE_WRITE |
                                SYNC_FILE_RANGE_WAIT_AFTER);
  }
  *flushed = written;
#else
  (void)fd;
  (void)flushed;
  (void)written;
#endif
}
}  // namespace

Result<DurableReplacement> DurableReplacement::Open(
    const std::filesystem::path& target) {
  // Never an existing file nor a link planted at the name: a fresh one, for
  // the service account alone (and never open to more than the old list).
  const auto mode = static_cast<mode_t>(NarrowedMode(target, kPrivateFileMode) &
                                        std::filesystem::perms::mask);
  std::filesystem::path tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < kTempNameTries; ++tries) {
    tmp = TempPathFor(target);
    fd = ::open(tmp.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Error{OsText("open temp file")};
  return DurableReplacement(target, std::move(tmp), fd);
}

DurableReplacement::~DurableReplacement() { Abandon(); }

void DurableReplacement::Abandon() noexcept {
  if (file_ == kNoFile) return;
  ::close(static_cast<int>(file_));
  ::unlink(tmp_.c_str());
  file_ = kNoFile;
}

Error DurableReplacement::Fail(const char* step) {
  Error e{OsText(step)};
  Abandon();
  return e;
}

Status<> DurableReplacement::Write(std::string_view bytes) {
  if (file_ == kNoFile)
    return Error{"write temp file: already committed or failed"};
  const int fd = static_cast<int>(file_);
  while (!bytes.empty()) {
    ssize_t n =
        ::write(fd, bytes.data(), std::min(bytes.size(), kWriteBackStep));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("write temp file");
    bytes.remove_prefix(static_cast<size_t>(n));
    written_ += static_cast<size_t>(n);
    StartWriteBack(fd, &flushed_, written_);
  }
  return {};
}

Status<> DurableReplacement::Commit() {
  if (file_ == kNoFile)
    return Error{"fsync temp file: already committed or failed"};
  const int fd = static_cast<int>(file_);
  if (::fsync(fd) != 0) return Fail("fsync temp file");
  file_ = kNoFile;  // closed below, whatever close answers
  if (::close(fd) != 0) {
    Error e{OsText("close temp file")};
    ::unlink(tmp_.c_str());
    return e;
  }
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    Error e{OsText("rename temp file")};
    ::unlink(tmp_.c_str());
    return e;
  }
  std::filesystem::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The rename is done; a failed directory sync only weakens durability.
    ::fsync(dfd);
    ::close(dfd);
  }
  // Replacements of one target never overlap: any other temp file is a
  // crash's.
  RemoveLeftoverTempFiles(target_);
  return {};
}

void ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void InstallCrashHandler() {}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

LocalTimeInfo LocalTime(std::time_t t) {
  LocalTimeInfo out;
  if (localtime_r(&t, &out.tm) != nullptr) {
    out.utc_offset_seconds = static_cast<int>(out.tm.tm_gmtoff);
  }
  return out;
}

SocketOption ListenSocketOption() { return {SOL_SOCKET, SO_REUSEADDR, 1}; }

size_t UsableProcessorCount() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
#endif
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

uint64_t ProcessId() { return static_cast<uint64_t>(::getpid()); }

void LowerThisThreadPriority() {
#if defined(__linux__)
  // On Linux a nice value belongs to the thread named by its id.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
#endif
}

void WaitForTurnWhenWoken() {
#if defined(__linux__)
  // A batch thread never preempts on wake-up; its share of the processor
  // is as before.
  sched_param param{};
  (void)sched_setscheduler(0, SCHED_BATCH, &param);
#endif
}

void LowerThreadPriority() {
#if defined(__linux__)
  // On Linux a nice value is the thread's own; 10 gives it about a tenth of
  // a processor that a serving thread wants.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
#endif
}

size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit may still be refused (Linux caps it at
    // nr_open); the soft limit then stays as it was.
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return DescriptorLimit();
}

size_t DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<size_t>::max();
  }
  return static_cast<size_t>(limit.rlim_cur);
}

void InterruptSocket(SocketHandle socket) {
  // Thread-safe where closing or cancelling through Asio is not; the
  // reactor sees the end of the stream at once.
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

void LimitUnsentBytes(SocketHandle socket, size_t bytes) {
#ifdef TCP_NOTSENT_LOWAT
  if (bytes == 0) return;
  const int value = static_cast<int>(
      std::min<size_t>(bytes, std::numeric_limits<int>::max()));
  // Advice only: without it the send buffer's own bound holds.
  (void)::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NOTSENT_LOWAT,
                     &value, sizeof value);
#else
  (void)socket;
  (void)bytes;
#endif
}

void PreferHugePages(void* start, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(start);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  // Advice only: a system without transparent huge pages refuses it.
  if (last > first) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)start;
  (void)bytes;
#endif
}

ProcessUsage ReadProcessUsage() {
  ProcessUsage u;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::string stat;
  {
    std::ifstream stat_file("/proc/self/stat");
    stat.assign(std::istreambuf_iterator<char>(stat_file),
                std::istreambuf_iterator<char>());
  }
  // The command name in parentheses may hold spaces: fields count from
  // after its closing parenthesis (field 3 onwards).
  const size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0, start = 0;
    for (int i = 3; fields >> field && i <= 22; ++i) {
      if (i == 14) utime = std::strtod(field.c_str(), nullptr);
      if (i == 15) stime = std::strtod(field.c_str(), nullptr);
      if (i == 22) start = std::strtod(field.c_str(), nullptr);
    }
    u.CpuSeconds = (utime + stime) / ticks;
    std::ifstream boot_file("/proc/stat");
    std::string key;
    double btime = 0;
    while (boot_file >> key) {
      if (key == "btime") {
        boot_file >> btime;
        break;
      }
    }
    boot_file.close();
    if (btime > 0) u.StartTime = btime + start / ticks;
  }
  {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    if (statm >> size >> resident) {
      u.ResidentBytes = resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
    }
  }
  // Counted with the files above closed; the listing's own descriptor is
  // one of those counted, as other collectors count it.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.OpenFiles;
  }
  return u;
}

}  // namespace corvane::platform
