// Windows side of the platform layer (Win32, wide-character paths).
#include <winsock2.h>
// windows.h after winsock2.h, so that the old winsock.h stays out.
#include <windows.h>
// shellapi.h needs the declarations of windows.h first.
#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/close_requests.h"
#include "platform/platform.h"
#include "platform/private_files.h"
#include "platform/windows_text.h"

namespace corvane::platform {

std::filesystem::path ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(),
                                       static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::filesystem::absolute(L"corvane.exe");
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
}

namespace {

// Runs on a thread the system starts for each console control event.
BOOL WINAPI OnConsoleControl(DWORD type) {
  // A service must live on when some user logs off.
  if (type == CTRL_LOGOFF_EVENT) return FALSE;
  switch (ProcessCloseRequests().Dispatch()) {
    case CloseRequests::Outcome::kTaken:
      // The process ends as soon as this returns from a close or shutdown
      // event: hold it until the waiter's stop has ended the process.
      if (type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        Sleep(INFINITE);
      }
      return TRUE;
    case CloseRequests::Outcome::kUnheard:
      return FALSE;  // the system's default: end the process
    case CloseRequests::Outcome::kIgnored:
    case CloseRequests::Outcome::kHandled:
      return TRUE;
  }
  return TRUE;
}

}  // namespace

// The Windows hook of the close requests: the console control handler.
void StartCloseRequestSource() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(&OnConsoleControl, TRUE); });
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(WideToUtf8(wide[i]));
  LocalFree(wide);
  return args;
}

namespace {

std::string OsText(const char* step) {
  return std::string(step) + ": " + SystemErrorText(GetLastError());
}

// Writes everything, in pieces that fit a DWORD.
bool WriteAll(HANDLE file, std::string_view contents) {
  while (!contents.empty()) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<size_t>(contents.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, contents.data(), chunk, &written, nullptr)) {
      return false;
    }
    contents.remove_prefix(written);
  }
  return true;
}

}  // namespace

Result<DurableReplacement> DurableReplacement::Open(
    const std::filesystem::path& target) {
  // A fresh file under a fresh name: CREATE_NEW fails on anything already
  // there, a link included, so nothing is written through a planted one.
  // The file takes the directory's access rules, as the old list did.
  std::filesystem::path tmp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int tries = 0; tries < kTempNameTries; ++tries) {
    tmp = TempPathFor(target);
    file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) return Error{OsText("open temp file")};
  return DurableReplacement(target, std::move(tmp),
                            reinterpret_cast<NativeFile>(file));
}

DurableReplacement::~DurableReplacement() { Abandon(); }

void DurableReplacement::Abandon() noexcept {
  if (file_ == kNoFile) return;
  CloseHandle(reinterpret_cast<HANDLE>(file_));
  DeleteFileW(tmp_.c_str());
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
  if (!WriteAll(reinterpret_cast<HANDLE>(file_), bytes)) {
    return Fail("write temp file");
  }
  written_ += bytes.size();
  return {};
}

Status<> DurableReplacement::Commit() {
  if (file_ == kNoFile)
    return Error{"flush temp file: already committed or failed"};
  const HANDLE file = reinterpret_cast<HANDLE>(file_);
  if (!FlushFileBuffers(file)) return Fail("flush temp file");
  file_ = kNoFile;  // closed below, whatever CloseHandle answers
  const char* failed = nullptr;
  if (!CloseHandle(file)) {
    failed = "close temp file";
  } else if (!MoveFileExW(tmp_.c_str(), target_.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    failed = "rename temp file";
  }
  if (failed != nullptr) {
    Error e{OsText(failed)};
    DeleteFileW(tmp_.c_str());
    return e;
  }
  // Replacements of one target never overlap: any other temp file is a
  // crash's.
  RemoveLeftoverTempFiles(target_);
  return {};
}

void ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // No exit handlers, no DLL detach: other threads may hold any lock.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  std::_Exit(code);
}

namespace {

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  char line[128];
  const int n = std::snprintf(
      line, sizeof line, "ERR Unhandled exception 0x%08lX at %p\n",
      static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
      info->ExceptionRecord->ExceptionAddress);
  DWORD written = 0;
  if (n > 0) {
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(n),
              &written, nullptr);
  }
  TerminateProcess(GetCurrentProcess(),
                   static_cast<UINT>(InstalledExitCodes().crashed));
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void InstallCrashHandler() {
  // No error dialogs, no debugger: a crash writes one line and exits.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
               SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(&OnUnhandledException);
}

// Nothing to do: the Windows heap decommits large free blocks by itself.
void ReleaseFreedMemory() {}

LocalTimeInfo LocalTime(std::time_t t) {
  LocalTimeInfo out;
  if (localtime_s(&out.tm, &t) == 0) {
    // The local fields read as UTC, less the instant: the offset.
    std::tm copy = out.tm;
    out.utc_offset_seconds = static_cast<int>(::_mkgmtime(&copy) - t);
  }
  return out;
}

SocketOption ListenSocketOption() {
  return {SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1};
}

// Sockets are not counted against a per-process descriptor limit here.
size_t RaiseDescriptorLimit() { return 0; }

void LowerThisThreadPriority() {
  (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

// Windows has no such policy; the journal thread stays as it is.
void WaitForTurnWhenWoken() {}

void LowerThreadPriority() {
  (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

size_t UsableProcessorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) &&
      process != 0) {
    size_t n = 0;
    for (DWORD_PTR m = process; m != 0; m &= m - 1) ++n;
    return n;
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}
size_t DescriptorLimit() { return 0; }

std::string HostName() {
  wchar_t name[256] = {};
  DWORD size = 255;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return WideToUtf8(std::wstring_view(name, size));
}

uint64_t ProcessId() { return ::GetCurrentProcessId(); }

void InterruptSocket(SocketHandle socket) {
  // Later operations fail after the shutdown; the pending overlapped ones
  // are ended by cancelling them, which any thread may do.
  const SOCKET s = static_cast<SOCKET>(socket);
  ::shutdown(s, SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

// Windows has no such option; there the server's write deadline alone ends
// a client that takes nothing.
void LimitUnsentBytes(SocketHandle, size_t) {}

namespace {

// 100 ns units, as a FILETIME counts them.
double FileTimeUnits(const FILETIME& t) {
  return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) |
                             t.dwLowDateTime);
}

}  // namespace

void PreferHugePages(void*, size_t) {}

ProcessUsage ReadProcessUsage() {
  ProcessUsage u;
  HANDLE self = GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    u.CpuSeconds = (FileTimeUnits(kernel) + FileTimeUnits(user)) / 1e7;
    // A FILETIME counts from 1601; Unix time from 1970.
    u.StartTime = FileTimeUnits(created) / 1e7 - 11644473600.0;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (K32GetProcessMemoryInfo(self, &memory, sizeof memory)) {
    u.ResidentBytes = static_cast<int64_t>(memory.WorkingSetSize);
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) u.OpenFiles = handles;
  return u;
}

}  // namespace corvane::platform
