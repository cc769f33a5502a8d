// The size-rotated log file. Lines are appended to one file (for the program,
// float_server.log); when the next line would take it past the size limit the
// file is renamed to float_server-<UTC time>.log and a new one is started,
// and a background cleanup deletes the oldest rotated files beyond the number
// to keep.
#ifndef CORVANE_SERVICES_LOGGER_ROLLING_FILE_H_
#define CORVANE_SERVICES_LOGGER_ROLLING_FILE_H_

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "platform/file_io.h"
#include "services/logger/output.h"

namespace corvane::logger {

inline constexpr int64_t kMegabyte = 1048576;
// A maximum size of 0 (or less) means this many megabytes.
inline constexpr int64_t kDefaultMaxSizeMb = 100;

// Runs one cleanup at a time on a thread of its own; requests made while one
// runs are folded into one more run.
class BackupCleaner {
 public:
  explicit BackupCleaner(std::function<void()> cleanup);
  ~BackupCleaner();  // finishes the run in progress, skips the rest
  BackupCleaner(const BackupCleaner&) = delete;
  BackupCleaner& operator=(const BackupCleaner&) = delete;

  void Request();
  // Blocks until no cleanup is running or asked for.
  void WaitIdle();

 private:
  void Run();

  std::function<void()> cleanup_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;  // mu_
  bool running_ = false;    // mu_
  bool stop_ = false;       // mu_
  std::thread thread_;      // started by the first request
};

// A size limit in bytes rather than megabytes (tests use tiny ones).
struct ByteLimit {
  uint64_t bytes;
};

// A file that cannot be opened is left out, with one line on standard error,
// and the lines go on to the other outputs: for good when the first open
// fails (a link planted at the path, a directory there, no permission: only
// an administrator mends that), and until a try every kReopenMillis succeeds
// when a later one fails (a rotation when no descriptor is left).
class RollingFile final : public BufferedOutput {
 public:
  static constexpr int64_t kReopenMillis = 10000;

  // `max_backups` <= 0 keeps every rotated file; `max_size_mb` <= 0 means
  // kDefaultMaxSizeMb.
  RollingFile(std::filesystem::path path, int64_t max_backups,
              int64_t max_size_mb);
  RollingFile(std::filesystem::path path, int64_t max_backups, ByteLimit limit);
  ~RollingFile() override;

  const std::filesystem::path& path() const { return path_; }
  // The size limit in bytes.
  uint64_t limit() const { return limit_; }

  // Deletes rotated files beyond the number to keep, oldest first by the
  // time in their names. Runs on the cleaner's thread.
  void RemoveOldBackups() const;
  void WaitForCleanupForTesting() { cleaner_.WaitIdle(); }

 protected:
  bool ReadyLocked(size_t n) const override;
  Result<Room> PrepareLocked(size_t n) override;
  void AppendedLocked(size_t n) override { size_ += n; }
  Status<> WriteOut(std::string_view bytes) override;

 private:
  bool LeftOutLocked() const;
  Room LeaveOutLocked(const Error& error);
  Status<> OpenExistingOrNewLocked(size_t n);
  Status<> RotateLocked();
  Status<> MoveAsideAndOpenNewLocked();
  Status<> OpenLocked(std::filesystem::perms mode, bool exact_mode,
                      uint64_t size);
  std::filesystem::path FreeBackupPath() const;

  const std::filesystem::path path_;
  const std::filesystem::path dir_;
  const std::string stem_;  // "float_server"
  const std::string ext_;   // ".log"
  const int64_t max_backups_;
  const uint64_t limit_;

  // Changed under both locks of BufferedOutput; read under either.
  platform::NativeFile file_ = platform::kNoFile;
  bool open_ = false;
  uint64_t size_ = 0;  // bytes in the file, counting those still buffered
  bool opened_once_ = false;
  bool dropped_ = false;   // the first open failed: left out for good
  bool failing_ = false;   // the last open failed; said on standard error
  int64_t reopen_at_ = 0;  // file clock, Unix milliseconds

  BackupCleaner cleaner_;
};

// Creates the directory of `path` with any missing parents and returns the
// rolling file, or the directory error.
Result<std::unique_ptr<RollingFile>> newRollingFile(
    const std::filesystem::path& path, int64_t max_backups,
    int64_t max_size_mb);

// The rotated name for `unix_millis`: stem-YYYY-MM-DDTHH-MM-SS.mmm + ext, UTC.
std::string BackupName(std::string_view stem, std::string_view ext,
                       int64_t unix_millis);
// True when `name` is exactly a rotated name of stem + ext with a valid time.
bool IsBackupName(std::string_view name, std::string_view stem,
                  std::string_view ext);

// Tests: the clock (Unix milliseconds) for rotated names; nullptr restores
// the system clock.
void SetFileClockForTesting(std::function<int64_t()> unix_millis);

}  // namespace corvane::logger

#endif  // CORVANE_SERVICES_LOGGER_ROLLING_FILE_H_
