// Files written a batch at a time, for the log: opening for appending,
// writing all of a buffer with one call where the system allows, closing,
// writing to the standard streams, and making the log's directory.
// Implementations: file_io_posix.cc and file_io_windows.cc.
#ifndef CORVANE_PLATFORM_FILE_IO_H_
#define CORVANE_PLATFORM_FILE_IO_H_

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace corvane::platform {

// An open file handle (a descriptor on POSIX, a HANDLE on Windows).
using NativeFile = std::intptr_t;
inline constexpr NativeFile kNoFile = -1;

// Opens `path` for appending, creating it when missing. A new file gets
// `mode`; with `exact_mode` the mode is applied as given, without the
// process's file-creation mask. A link at `path` is not followed: opening
// fails instead, so that nothing is written into a file a link points to.
Result<NativeFile> OpenForAppend(const std::filesystem::path& path,
                                 std::filesystem::perms mode, bool exact_mode);

// Creates `dir` with any missing parents, each new directory with `mode`
// (narrowed by the file-creation mask; Windows has no modes). Existing
// directories are left as they are.
Status<std::error_code> CreateDirectories(const std::filesystem::path& dir,
                                          std::filesystem::perms mode);

// Writes all of `bytes`, retrying short writes.
Status<> WriteAll(NativeFile file, std::string_view bytes);

void CloseFile(NativeFile file);

// The lease journal's file calls. OpenForUpdate opens `path` for reading
// and writing, creating it with `mode` (narrowed by the creation mask) when
// missing; like OpenForAppend it never follows a link at `path`.
Result<NativeFile> OpenForUpdate(const std::filesystem::path& path,
                                 std::filesystem::perms mode);
// A lock that TryLockFile took. Closing its handles (ReleaseLock) drops it,
// as the end of the process does, however it ends.
struct FileLock {
  NativeFile file = kNoFile;       // the locked file, open for reading and
                                   // writing; kNoFile: another holds it
  NativeFile directory = kNoFile;  // POSIX: its directory, locked as well
};
// Opens `path` for reading and writing (created with `mode`, narrowed by the
// creation mask, when missing; never through a link) and takes an exclusive
// lock on it that every other opener's attempt sees, in this process too.
// The lock leaves the file's text readable to others, and it outlives a
// removal of the name: POSIX locks the file's directory too (first, so that
// an attempt that finds it held creates nothing), and on Windows the file
// cannot be removed or renamed while it is held.
Result<FileLock> TryLockFile(const std::filesystem::path& path,
                             std::filesystem::perms mode);
inline void ReleaseLock(FileLock& lock) {
  CloseFile(lock.file);
  CloseFile(lock.directory);
  lock = FileLock{};
}

// What is known of an open file to tell that it is the plain file its name
// says: a file with another name (a hard link) or of another kind is
// refused before anything is written to it.
struct OpenFileInfo {
  bool regular = false;  // a plain file, not a directory, device or pipe
  uint64_t links = 0;    // the names it has
};
Result<OpenFileInfo> InfoOf(NativeFile file);

// Writes all of `bytes` at `offset`, whatever the file position.
Status<> WriteAt(NativeFile file, uint64_t offset, std::string_view bytes);
// Returns once what was written has reached the disk (fdatasync,
// FlushFileBuffers).
Status<> SyncData(NativeFile file);
// Cuts the file to `size` bytes.
Status<> TruncateFile(NativeFile file, uint64_t size);
// Makes a rename, a new file or a removal in `dir` durable where the system
// needs it (POSIX); failures only weaken durability and are ignored.
void SyncDirectory(const std::filesystem::path& dir);

enum class StdStream { kOut, kErr };

// Writes all of `bytes` to standard output or standard error.
Status<> WriteStd(StdStream stream, std::string_view bytes);

}  // namespace corvane::platform

#endif  // CORVANE_PLATFORM_FILE_IO_H_
