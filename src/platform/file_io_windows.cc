// Windows side of the log file calls.
#include <windows.h>

#include <string>

#include "common/path_text.h"
#include "platform/file_io.h"

namespace corvane::platform {
namespace {

// Implements the log and journal file calls over Win32 handles, which travel as NativeFile and are
// cast back to HANDLE here. The three opening functions open a link itself and pass the handle
// through RefuseLink, which closes and rejects it. Failures mostly become an Error with the step's
// name and the system's text for the last error code. The mode arguments go unused.
Error LastError(std::string_view what) {
  const DWORD code = ::GetLastError();
  char* text = nullptr;
  ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0,
                   nullptr);
  // The system may have no text for a code; the message then carries the bare number.
  std::string message =
      text != nullptr ? text : "error " + std::to_string(code);
  if (text != nullptr) ::LocalFree(text);
  // System messages usually end in a carriage return and line feed, which would break up the
  // combined error text.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return Error{std::string(what) + ": " + message};
}

Status<> WriteHandle(HANDLE h, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so a larger buffer goes out in pieces of at most 1 GiB: 2.5
    // GiB takes calls of 1, 1 and 0.5 when each writes in full.
    const DWORD chunk = bytes.size() > 0x40000000u
                            ? 0x40000000u
                            : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      return LastError(what);
    }
    bytes.remove_prefix(written);
  }
  return {};
}

// `h` as opened with FILE_FLAG_OPEN_REPARSE_POINT: a link (any reparse
// point) is opened itself, not what it points to, and then refused.
Result<NativeFile> RefuseLink(HANDLE h, const std::filesystem::path& path) {
  // INVALID_HANDLE_VALUE has the same value as kNoFile, so it must become an error here:
  // TryLockFile uses kNoFile to say that another holds the lock.
  if (h == INVALID_HANDLE_VALUE)
    return LastError("open " + path_text::PathToUtf8(path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
    // The open itself succeeded, so the error code was set by hand to give LastError something to
    // report.
    return LastError("open " + path_text::PathToUtf8(path));
  }
  return reinterpret_cast<NativeFile>(h);
}

}  // namespace

// With FILE_APPEND_DATA and no general write access, each write lands at the end of the file,
// whatever the file position.
Result<NativeFile> OpenForAppend(const std::filesystem::path& path,
                                 std::filesystem::perms, bool) {
  // Sharing delete lets the file be renamed by rotation while readers hold it.
  HANDLE h = ::CreateFileW(
      path.c_str(), FILE_APPEND_DATA,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  return RefuseLink(h, path);
}

Status<std::error_code> CreateDirectories(const std::filesystem::path& dir,
                                          std::filesystem::perms) {
  // The new directories take their parent's access rules.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec;
  return {};
}

Status<> WriteAll(NativeFile file, std::string_view bytes) {
  return WriteHandle(reinterpret_cast<HANDLE>(file), bytes, "write");
}

// FILE_SHARE_WRITE is left out, unlike in the other two opens: while this handle is open, another
// open for writing fails with a sharing violation.
Result<NativeFile> OpenForUpdate(const std::filesystem::path& path,
                                 std::filesystem::perms) {
  // Sharing delete lets the journal be renamed and removed while open.
  HANDLE h = ::CreateFileW(
      path.c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return RefuseLink(h, path);
}

Result<FileLock> TryLockFile(const std::filesystem::path& path,
                             std::filesystem::perms) {
  // Others may open it too (to read who holds it, or to try the lock), but
  // none may remove or rename it while it is open: a new file under the
  // name would be free to lock. Windows locks no directories.
  HANDLE h = ::CreateFileW(
      path.c_str(), GENERIC_READ | GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  auto opened = RefuseLink(h, path);
  if (!opened) return opened.error();
  h = reinterpret_cast<HANDLE>(*opened);
  // Windows locks bar reading what they cover: the one locked byte lies far
  // past any text the file holds.
  OVERLAPPED at{};
  at.OffsetHigh = 0x40000000u;
  FileLock lock;
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                   0, &at)) {
    lock.file = *opened;
    return lock;
  }
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return lock;
  ::SetLastError(code);
  return LastError("lock " + path_text::PathToUtf8(path));
}

Result<OpenFileInfo> InfoOf(NativeFile file) {
  HANDLE h = reinterpret_cast<HANDLE>(file);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    return LastError("GetFileInformationByHandle");
  }
  constexpr DWORD kNotPlain =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  const bool regular = (info.dwFileAttributes & kNotPlain) == 0 &&
                       ::GetFileType(h) == FILE_TYPE_DISK;
  return OpenFileInfo{regular, info.nNumberOfLinks};
}

Status<> WriteAt(NativeFile file, uint64_t offset, std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(file);
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000u
                            ? 0x40000000u
                            : static_cast<DWORD>(bytes.size());
    OVERLAPPED at{};
    // The 64-bit offset is split into halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, &at)) {
      return LastError("write");
    }
    bytes.remove_prefix(written);
    offset += written;
  }
  return {};
}

Status<> SyncData(NativeFile file) {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(file))) {
    return LastError("FlushFileBuffers");
  }
  return {};
}

Status<> TruncateFile(NativeFile file, uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  // Sets the end directly, without first moving the file position as SetEndOfFile would need.
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(reinterpret_cast<HANDLE>(file),
                                    FileEndOfFileInfo, &end, sizeof(end))) {
    return LastError("truncate");
  }
  return {};
}

void SyncDirectory(const std::filesystem::path&) {}

void CloseFile(NativeFile file) {
  if (file != kNoFile) ::CloseHandle(reinterpret_cast<HANDLE>(file));
}

Status<> WriteStd(StdStream stream, std::string_view bytes) {
  HANDLE h = ::GetStdHandle(stream == StdStream::kOut ? STD_OUTPUT_HANDLE
                                                      : STD_ERROR_HANDLE);
  // A process without a console, such as a service, may have no such handle; the text is dropped
  // and the write counts as done.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};  // no console
  return WriteHandle(h, bytes, "write console");
}

}  // namespace corvane::platform
