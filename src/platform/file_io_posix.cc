// POSIX side of the log file calls.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/path_text.h"
#include "platform/file_io.h"

namespace corvane::platform {
namespace {

// Implements the log and journal file calls on descriptors, which travel as NativeFile and are
// cast back to int here. Most failures come back as an Error with the step's name and the errno
// text; CreateDirectories gives an error_code, while SyncDirectory and CloseFile report nothing.
// Writes loop until the buffer is empty, so neither a short write nor an interrupting signal ends
// them early.
Error ErrnoError(std::string_view what, int err) {
  return Error{std::string(what) + ": " + std::strerror(err)};
}

Status<> WriteFd(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(what, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// O_CREAT applies the mode just to a file it creates, whereas the fchmod for exact_mode also
// resets the permissions of a file that was already there.
Result<NativeFile> OpenForAppend(const std::filesystem::path& path,
                                 std::filesystem::perms mode, bool exact_mode) {
  const auto bits = static_cast<mode_t>(mode & std::filesystem::perms::mask);
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, bits);
  if (fd < 0) return ErrnoError("open " + path_text::PathToUtf8(path), errno);
  // The creation mask would otherwise narrow the copied permissions.
  if (exact_mode && ::fchmod(fd, bits) != 0) {
    // close may overwrite errno, so the fchmod error is kept first.
    int err = errno;
    ::close(fd);
    return ErrnoError("chmod " + path_text::PathToUtf8(path), err);
  }
  return static_cast<NativeFile>(fd);
}

Status<std::error_code> CreateDirectories(const std::filesystem::path& dir,
                                          std::filesystem::perms mode) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  const std::filesystem::path parent = dir.parent_path();
  // A root is its own parent; without this test the recursion would not end there if is_directory
  // failed.
  if (parent != dir) {
    auto made = CreateDirectories(parent, mode);
    if (!made) return made;
  }
  const auto bits = static_cast<mode_t>(mode & std::filesystem::perms::mask);
  // EEXIST counts as success because another process or thread may create the directory between
  // the check and this call.
  if (::mkdir(dir.c_str(), bits) != 0 && errno != EEXIST) {
    return std::error_code(errno, std::generic_category());
  }
  return {};
}

Status<> WriteAll(NativeFile file, std::string_view bytes) {
  return WriteFd(static_cast<int>(file), bytes, "write");
}

Result<NativeFile> OpenForUpdate(const std::filesystem::path& path,
                                 std::filesystem::perms mode) {
  const auto bits = static_cast<mode_t>(mode & std::filesystem::perms::mask);
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, bits);
  if (fd < 0) return ErrnoError("open " + path_text::PathToUtf8(path), errno);
  return static_cast<NativeFile>(fd);
}

namespace {

// Answers 0, or the errno of the attempt: EWOULDBLOCK and the like when
// another holds the lock.
int LockOpenFile(int fd) {
  // A lock of the open file, not of the process: it conflicts with every
  // other open of the file, and network file systems that lock carry it.
  int rc = -1;
  errno = EINVAL;
#ifdef F_OFD_SETLK
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &whole);
  } while (rc != 0 && errno == EINTR);
#endif
  if (rc != 0 && errno == EINVAL) {
    // A file system without such locks may still have whole-file ones.
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
  }
  return rc == 0 ? 0 : errno;
}

bool HeldByAnother(int err) {
  return err == EAGAIN || err == EACCES || err == EWOULDBLOCK;
}

// The directory's lock: a file lock goes with the file when its name is
// removed and a new file takes the name, but the directory stays. A record
// lock needs a descriptor open for writing, which a directory never is, so
// this is a whole-file lock (which NFS keeps to the one machine).
Result<NativeFile> TryLockDirectoryOf(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path_text::PathToUtf8(dir), errno);
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return static_cast<NativeFile>(fd);
  const int err = errno;
  ::close(fd);
  if (HeldByAnother(err)) return kNoFile;
  return ErrnoError("lock " + path_text::PathToUtf8(dir), err);
}

}  // namespace

Result<FileLock> TryLockFile(const std::filesystem::path& path,
                             std::filesystem::perms mode) {
  auto dir = TryLockDirectoryOf(path);
  if (!dir) return dir.error();
  FileLock lock;
  if (*dir == kNoFile) return lock;
  lock.directory = *dir;
  auto opened = OpenForUpdate(path, mode);
  if (!opened) {
    ReleaseLock(lock);
    return opened.error();
  }
  const int err = LockOpenFile(static_cast<int>(*opened));
  if (err == 0) {
    lock.file = *opened;
    return lock;
  }
  ::close(static_cast<int>(*opened));
  ReleaseLock(lock);
  if (HeldByAnother(err)) return lock;
  return ErrnoError("lock " + path_text::PathToUtf8(path), err);
}

Result<OpenFileInfo> InfoOf(NativeFile file) {
  struct stat st {};
  if (::fstat(static_cast<int>(file), &st) != 0) {
    return ErrnoError("fstat", errno);
  }
  return OpenFileInfo{S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_nlink)};
}

Status<> WriteAt(NativeFile file, uint64_t offset, std::string_view bytes) {
  const int fd = static_cast<int>(file);
  while (!bytes.empty()) {
    ssize_t n =
        ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    // After a short write both move on: 10 bytes at offset 100 with 4 written leave 6 for offset
    // 104.
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Status<> SyncData(NativeFile file) {
#if defined(__APPLE__)
  const int rc = ::fsync(static_cast<int>(file));
#else
  const int rc = ::fdatasync(static_cast<int>(file));
#endif
  if (rc != 0) return ErrnoError("fdatasync", errno);
  return {};
}

Status<> TruncateFile(NativeFile file, uint64_t size) {
  if (::ftruncate(static_cast<int>(file), static_cast<off_t>(size)) != 0) {
    return ErrnoError("truncate", errno);
  }
  return {};
}

void SyncDirectory(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which stands for the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void CloseFile(NativeFile file) {
  if (file != kNoFile) ::close(static_cast<int>(file));
}

Status<> WriteStd(StdStream stream, std::string_view bytes) {
  return stream == StdStream::kOut
             ? WriteFd(STDOUT_FILENO, bytes, "write stdout")
             : WriteFd(STDERR_FILENO, bytes, "write stderr");
}

}  // namespace corvane::platform
