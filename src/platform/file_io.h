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
// Opens `path` for reading and writing (created with `mode`, narrowed by the
// creation mask, when missing; never through a link) and takes an exclusive
// lock on it that every other opener's attempt sees, in this process too.
// The system drops the lock when the file is closed or the process ends,
// however it ends. Answers the open file, or kNoFile when another holds the
// lock. The lock leaves the file's text readable to others.
Result<NativeFile> TryLockFile(const std::filesystem::path& path,
                               std::filesystem::perms mode);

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
