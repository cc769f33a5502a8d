// Rotation, naming and cleanup of the log file.
#include "services/logger/rolling_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "common/path_text.h"
#include "common/utc_time.h"
#include "platform/private_files.h"

namespace corvane::logger {
namespace fs = std::filesystem;
namespace {

// Log lines carry every lease id: the service account and its group only.
constexpr fs::perms kNewFileMode = static_cast<fs::perms>(0640);
constexpr fs::perms kNewDirectoryMode = static_cast<fs::perms>(0750);
// "YYYY-MM-DDTHH-MM-SS.mmm"
constexpr size_t kTimeLength = 23;

std::mutex clock_mu;
std::function<int64_t()> file_clock;  // clock_mu

int64_t NowMillis() {
  {
    std::lock_guard lock(clock_mu);
    // The clock runs with clock_mu held, so it must not call SetFileClockForTesting itself.
    if (file_clock) return file_clock();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Saturates instead of overflowing: -3 becomes 100 MB, or 104857600 bytes, while 2^60 MB would not
// fit in an int64_t and gives its maximum.
uint64_t LimitBytes(int64_t max_size_mb) {
  if (max_size_mb <= 0) max_size_mb = kDefaultMaxSizeMb;
  if (max_size_mb > std::numeric_limits<int64_t>::max() / kMegabyte) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<uint64_t>(max_size_mb * kMegabyte);
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only and few of them; IsBackupTime checks each field with AllDigits first, and
// the longest has four.
int Number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// A real calendar time in the rotated-name form.
bool IsBackupTime(std::string_view t) {
  if (t.size() != kTimeLength) return false;
  // In "2024-05-01T14-03-07.123" these are the dashes of the date and of the time; the 'T' is at
  // 10 and the dot at 19.
  for (size_t i : {4u, 7u, 13u, 16u}) {
    if (t[i] != '-') return false;
  }
  if (t[10] != 'T' || t[19] != '.') return false;
  for (auto [at, len] :
       {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}, {20, 3}}) {
    if (!AllDigits(t.substr(at, len))) return false;
  }
  const std::chrono::year_month_day day{
      std::chrono::year{Number(t.substr(0, 4))},
      std::chrono::month{static_cast<unsigned>(Number(t.substr(5, 2)))},
      std::chrono::day{static_cast<unsigned>(Number(t.substr(8, 2)))}};
  // ok() knows month lengths and leap years, so 2000-02-29 passes and 2023-02-29 does not. A leap
  // second, written as 60, is refused.
  return day.ok() && Number(t.substr(11, 2)) < 24 &&
         Number(t.substr(14, 2)) < 60 && Number(t.substr(17, 2)) < 60;
}

Error DirectoryError(const fs::path& dir, const std::error_code& ec) {
  return Error{"mkdir " + path_text::PathToUtf8(dir) + ": " + ec.message()};
}

}  // namespace

std::string BackupName(std::string_view stem, std::string_view ext,
                       int64_t unix_millis) {
  std::string name(stem);
  name.push_back('-');
  name.append(utc_time::FileNameTimeMillis(unix_millis));
  name.append(ext);
  return name;
}

bool IsBackupName(std::string_view name, std::string_view stem,
                  std::string_view ext) {
  // The exact length comes first, so the stem, dash, time and extension checked below cannot
  // overlap or leave a gap. For "float_server" and ".log" it is 12 + 1 + 23 + 4 = 40.
  if (name.size() != stem.size() + 1 + kTimeLength + ext.size()) return false;
  if (!name.starts_with(stem) || !name.ends_with(ext)) return false;
  if (name[stem.size()] != '-') return false;
  return IsBackupTime(name.substr(stem.size() + 1, kTimeLength));
}

void SetFileClockForTesting(std::function<int64_t()> unix_millis) {
  std::lock_guard lock(clock_mu);
  file_clock = std::move(unix_millis);
}

RollingFile::RollingFile(fs::path path, int64_t max_backups,
                         int64_t max_size_mb)
    : RollingFile(std::move(path), max_backups,
                  ByteLimit{LimitBytes(max_size_mb)}) {}

// Opens nothing; the file is opened by the first line. cleaner_ is the last member, so it is
// destroyed first and its thread has ended before the paths it reads go away.
RollingFile::RollingFile(fs::path path, int64_t max_backups, ByteLimit limit)
    : path_(std::move(path)),
      dir_(path_.parent_path()),
      stem_(path_text::PathToUtf8(path_.stem())),
      ext_(path_text::PathToUtf8(path_.extension())),
      max_backups_(max_backups),
      limit_(limit.bytes),
      cleaner_([this] { RemoveOldBackups(); }) {}

RollingFile::~RollingFile() {
  // Has to happen in this destructor: the drain calls WriteOut, which is no longer this class's
  // once the base destructor runs. It also has to come before the file is closed.
  SetBuffered(nullptr);  // writes what is still in memory
  platform::CloseFile(file_);
}

bool RollingFile::ReadyLocked(size_t n) const {
  // Testing n against the limit first keeps limit_ - n from wrapping. With a limit of 100, 50
  // bytes take 50 more, but 30 bytes do not take 71, since 30 > 29.
  return open_ && n <= limit_ && size_ <= limit_ - n;
}

Result<BufferedOutput::Room> RollingFile::PrepareLocked(size_t n) {
  // Comes before the length check, so while the file is left out even an overlong line is dropped
  // without an error.
  if (LeftOutLocked()) return Room::kNone;
  // Refused before any open or rotation, so an overlong line changes nothing on disk.
  if (n > limit_) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "write length %zu exceeds maximum file size %llu", n,
                  static_cast<unsigned long long>(limit_));
    return Error{text};
  }
  Status<> ready = open_ ? RotateLocked() : OpenExistingOrNewLocked(n);
  if (!ready) return LeaveOutLocked(ready.error());
  opened_once_ = true;
  failing_ = false;
  return Room::kMade;
}

bool RollingFile::LeftOutLocked() const {
  if (dropped_) return true;
  if (open_ || !failing_) return false;
  // After a failure at 1000, reopen_at_ is 11000 and lines are dropped from 1000 to 10999. At
  // 11000 a try is due, and also at 999, where the clock has gone back.
  const int64_t now = NowMillis();
  // A clock set back must not put the next try off.
  return now < reopen_at_ && now >= reopen_at_ - kReopenMillis;
}

BufferedOutput::Room RollingFile::LeaveOutLocked(const Error& error) {
  // Said once per run of failures; PrepareLocked clears failing_ when an open succeeds.
  if (!failing_) ReportOpenFailure(error);
  failing_ = true;
  // With no successful open so far the file is given up for good. Otherwise reopen_at_ sets the
  // next try.
  dropped_ = !opened_once_;
  reopen_at_ = NowMillis() + kReopenMillis;
  return Room::kNone;
}

Status<> RollingFile::WriteOut(std::string_view bytes) {
  if (file_ == platform::kNoFile) return Error{"log file is not open"};
  return platform::WriteAll(file_, bytes);
}

// The first line: append to the file left from before, unless this line
// would bring it to the limit; then it is rotated first.
Status<> RollingFile::OpenExistingOrNewLocked(size_t n) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path_, ec);
  // A file whose size cannot be read, most often because it does not exist, counts as empty and is
  // simply opened.
  if (ec) return OpenLocked(kNewFileMode, false, 0);
  // Stricter than ReadyLocked, which lets a file fill up exactly: with a limit of 100, 49 + 50 is
  // appended but 50 + 50 rotates. A line of the full limit rotates even an empty file.
  if (n >= limit_ || size >= limit_ - n) return MoveAsideAndOpenNewLocked();
  return OpenLocked(kNewFileMode, false, size);
}

Status<> RollingFile::RotateLocked() {
  // Pending lines were counted in the old file's size, so they go there before it closes. A
  // failure is reported here and not returned, as it does not concern the line now being written.
  NoteWriteLocked(DrainLocked());
  platform::CloseFile(file_);
  file_ = platform::kNoFile;
  // Set before the new open is tried: if that fails, LeftOutLocked relies on open_ being false to
  // hold off the next tries.
  open_ = false;
  return MoveAsideAndOpenNewLocked();
}

// The file is closed here. A failed rename keeps the current file in use, so
// no line is lost; the next try comes a full limit's worth of lines later.
Status<> RollingFile::MoveAsideAndOpenNewLocked() {
  // The next file is never open to more than this one, and a link here is
  // not asked for the permissions of what it points to.
  std::error_code ec;
  // The type and mode are read before the rename, while path_ still names the old file. A link is
  // not a regular file, so its mode is not asked to be matched exactly.
  const bool copy_mode = fs::is_regular_file(fs::symlink_status(path_, ec));
  const fs::perms mode = platform::NarrowedMode(path_, kNewFileMode);
  const fs::path target = FreeBackupPath();
  fs::rename(path_, target, ec);
  if (ec) {
    ReportWriteFailure(Error{"rename " + path_text::PathToUtf8(path_) + " to " +
                             path_text::PathToUtf8(target) + ": " +
                             ec.message()});
    return OpenLocked(kNewFileMode, false, 0);
  }
  return OpenLocked(mode, copy_mode, 0);
}

Status<> RollingFile::OpenLocked(fs::perms mode, bool exact_mode,
                                 uint64_t size) {
  Result<platform::NativeFile> file =
      platform::OpenForAppend(path_, mode, exact_mode);
  if (!file) return file.error();
  file_ = *file;
  open_ = true;
  size_ = size;
  // Asked for at each successful open, the first included, so surplus copies from an earlier run
  // go too. The directory scan is left to the cleaner's thread and does not hold up the caller.
  cleaner_.Request();
  return {};
}

// Two rotations in one millisecond must not rename over the earlier copy.
fs::path RollingFile::FreeBackupPath() const {
  int64_t at = NowMillis();
  fs::path target = dir_ / BackupName(stem_, ext_, at);
  std::error_code ec;
  // A taken name moves the time on by one millisecond, so with a copy at .000 the next becomes
  // .001. If exists() fails it returns false, which ends the search.
  for (int tries = 0; tries < 1000 && fs::exists(target, ec); ++tries) {
    target = dir_ / BackupName(stem_, ext_, ++at);
  }
  return target;
}

void RollingFile::RemoveOldBackups() const {
  if (max_backups_ <= 0) return;
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> backups;
  // A bare file name has an empty dir_, which stands for the current directory. A listing cut
  // short by an error still deletes just copies that have max_backups_ newer ones in the list.
  for (fs::directory_iterator it(dir_.empty() ? "." : dir_, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string name = path_text::PathToUtf8(it->path().filename());
    if (IsBackupName(name, stem_, ext_)) backups.emplace_back(name, it->path());
  }
  if (backups.size() <= static_cast<uint64_t>(max_backups_)) return;
  // Same stem and width: the names sort as their times do, newest first.
  std::sort(backups.begin(), backups.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(max_backups_); i < backups.size(); ++i) {
    fs::remove(backups[i].second, ec);
    if (ec) {
      ReportWriteFailure(
          Error{"remove " + backups[i].first + ": " + ec.message()});
    }
  }
}

BackupCleaner::BackupCleaner(std::function<void()> cleanup)
    : cleanup_(std::move(cleanup)) {}

// A thread exists only after a first Request, hence the joinable() test.
BackupCleaner::~BackupCleaner() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackupCleaner::Request() {
  std::lock_guard lock(mu_);
  requested_ = true;
  // The new thread waits for mu_ in Run until this call returns, so it finds requested_ already
  // set.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  cv_.notify_all();
}

void BackupCleaner::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stop_ || (!requested_ && !running_); });
}

void BackupCleaner::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return requested_ || stop_; });
    if (stop_) return;
    // Cleared before the run, so a request that arrives during it leads to another. running_ is
    // set under the same lock, so WaitIdle cannot see both false in between.
    requested_ = false;
    running_ = true;
    lock.unlock();
    cleanup_();
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

Result<std::unique_ptr<RollingFile>> newRollingFile(const fs::path& path,
                                                    int64_t max_backups,
                                                    int64_t max_size_mb) {
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    auto made = platform::CreateDirectories(dir, kNewDirectoryMode);
    if (!made) return DirectoryError(dir, made.error());
    std::error_code ec;
    // A path that cannot be examined also ends up here, as is_directory returns false on an error.
    if (!fs::is_directory(dir, ec)) {
      return DirectoryError(dir,
                            std::make_error_code(std::errc::not_a_directory));
    }
  }
  return std::make_unique<RollingFile>(path, max_backups, max_size_mb);
}

}  // namespace corvane::logger
