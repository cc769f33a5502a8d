// Windows side of the log file calls.
#include <windows.h>

#include <string>

#include "common/path_text.h"
#include "platform/file_io.h"

namespace corvane::platform {
namespace {

Error LastError(std::string_view what) {
  const DWORD code = ::GetLastError();
  char* text = nullptr;
  ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0,
                   nullptr);
  std::string message =
      text != nullptr ? text : "error " + std::to_string(code);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return Error{std::string(what) + ": " + message};
}

Status<> WriteHandle(HANDLE h, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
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

}  // namespace

Result<NativeFile> OpenForAppend(const std::filesystem::path& path,
                                 std::filesystem::perms, bool) {
  // Sharing delete lets the file be renamed by rotation while readers hold it.
  HANDLE h =
      ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return LastError("open " + path_text::PathToUtf8(path));
  return reinterpret_cast<NativeFile>(h);
}

Status<> WriteAll(NativeFile file, std::string_view bytes) {
  return WriteHandle(reinterpret_cast<HANDLE>(file), bytes, "write");
}

void CloseFile(NativeFile file) {
  if (file != kNoFile) ::CloseHandle(reinterpret_cast<HANDLE>(file));
}

Status<> WriteStd(StdStream stream, std::string_view bytes) {
  HANDLE h = ::GetStdHandle(stream == StdStream::kOut ? STD_OUTPUT_HANDLE
                                                      : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};  // no console
  return WriteHandle(h, bytes, "write console");
}

}  // namespace corvane::platform
