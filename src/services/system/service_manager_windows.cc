// Windows side of the service manager: the Service Control Manager through
// the Win32 API, with wide-character texts throughout.
#include <windows.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_text.h"
#include "services/logger/logger.h"
#include "services/system/service_manager.h"
#include "services/system/service_registration.h"

namespace corvane::system {
namespace {

using platform::SystemErrorText;
using platform::Utf8ToWide;

// Bounded waits for the service to reach a state, and their poll interval.
constexpr DWORD kStartWaitMs = 30000;
// The limit for Stop's wait. WaitWhile returns the pending state when time runs out, which Stop
// turns into a timeout error.
constexpr DWORD kStopWaitMs = 30000;
// A state change is noticed at most about 100 ms late; a full 30 s wait makes around 300 queries.
constexpr DWORD kPollMs = 100;
// Wait hints reported to the manager while pending.
constexpr DWORD kStartHintMs = 10000;
// As long as kStopWaitMs, so a stopping service announces the same time that Stop is ready to wait
// for it.
constexpr DWORD kStopHintMs = 30000;

// Sole owner of a service-manager handle. These handles need CloseServiceHandle, not CloseHandle;
// a moved-from object holds null and closes nothing.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ScHandle(ScHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  ScHandle& operator=(ScHandle&&) = delete;
  ScHandle(const ScHandle&) = delete;
  ~ScHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// Classifies each code, whatever the step, so 1060 from OpenServiceW in Stop reaches the caller as
// kNotInstalled without a special case there.
ManagerError SystemError(const char* step, DWORD code) {
  ManagerError e{static_cast<int64_t>(code),
                 std::string(step) + ": " + SystemErrorText(code)};
  e.stop_failure = ClassifyWindowsStopError(code);
  return e;
}

// Call it directly after the failed API call: another call in between may overwrite the thread's
// last error.
ManagerError LastError(const char* step) {
  return SystemError(step, GetLastError());
}

// The two nulls select the local machine and its active services database.
Result<ScHandle, ManagerError> OpenManager(DWORD access) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, access));
  if (!scm) return LastError("OpenSCManagerW");
  return scm;
}

// Polls until the service leaves `pending` or `timeout_ms` passes; answers
// the last state seen.
Result<DWORD, ManagerError> WaitWhile(SC_HANDLE service, DWORD pending,
                                      DWORD timeout_ms) {
  // The 64-bit tick count does not wrap after 49.7 days as the 32-bit one does, so the plain
  // comparison below holds.
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
      return LastError("QueryServiceStatusEx");
    }
    // The state is read before the deadline is checked, so there is at least one query. On timeout
    // the answer is `pending` itself, so callers compare with the state they want.
    if (status.dwCurrentState != pending || GetTickCount64() >= deadline) {
      return status.dwCurrentState;
    }
    Sleep(kPollMs);
  }
}

class ScmManager;
// ServiceMain's signature has no room for a context pointer, so Run leaves its instance here
// before starting the dispatcher. Control gets the instance as its context instead.
ScmManager* g_running = nullptr;  // the manager in Run, for the callbacks

// Install, Start, Stop and Uninstall act on the registration from outside; Run, ServiceMain, Serve
// and Control work inside the service process. Only the latter use the state guarded by mu_.
class ScmManager final : public ServiceManager {
 public:
  ScmManager(Program& program, ServiceSettings settings)
      : program_(program),
        settings_(std::move(settings)),
        name_(Utf8ToWide(settings_.Name)) {}

  Status<ManagerError> Install() override;
  Status<ManagerError> Start() override;
  Status<ManagerError> Stop() override;
  Status<ManagerError> Uninstall() override;
  Status<ManagerError> Run() override;

  static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
  static DWORD WINAPI Control(DWORD control, DWORD, LPVOID, LPVOID context);

 private:
  Result<ScHandle, ManagerError> OpenOwnService(DWORD access);
  Status<ManagerError> Describe(SC_HANDLE service);
  void Serve(const wchar_t* name);
  void Report(DWORD state, DWORD exit_code = NO_ERROR, DWORD hint_ms = 0);
  void SetRunResult(Status<ManagerError> result);

  Program& program_;
  ServiceSettings settings_;
  // Initialised from settings_, so it must stay declared after it.
  std::wstring name_;

  // State of Run, shared by the service thread and the control handler.
  std::mutex mu_;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  // Kept between reports: the service type is set once in Serve, and the checkpoint counts on from
  // its last value.
  SERVICE_STATUS status_{};
  HANDLE stop_event_ = nullptr;
  Status<ManagerError> run_result_;
};

// The manager handle closes on return; the service handle stays valid without it.
Result<ScHandle, ManagerError> ScmManager::OpenOwnService(DWORD access) {
  auto scm = OpenManager(SC_MANAGER_CONNECT);
  if (!scm) return scm.error();
  ScHandle service(OpenServiceW(scm->get(), name_.c_str(), access));
  if (!service) return LastError("OpenServiceW");
  return service;
}

Status<ManagerError> ScmManager::Install() {
  auto scm = OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!scm) return scm.error();
  const std::wstring command =
      Utf8ToWide(WindowsCommandLine(settings_.Executable, settings_.Arguments));
  const std::wstring display = Utf8ToWide(settings_.DisplayName);
  // Describe needs the change-config right and the rollback below needs DELETE. The null account
  // name means the service runs as LocalSystem.
  ScHandle service(CreateServiceW(
      scm->get(), name_.c_str(), display.c_str(),
      SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS | DELETE,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
      command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return LastError("CreateServiceW");  // 1073: exists
  if (auto s = Describe(service.get()); !s) {
    DeleteService(service.get());  // nothing half-registered stays behind
    return s;
  }
  return {};
}

Status<ManagerError> ScmManager::Describe(SC_HANDLE service) {
  std::wstring description = Utf8ToWide(settings_.Description);
  SERVICE_DESCRIPTIONW text{description.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text)) {
    return LastError("ChangeServiceConfig2W description");
  }
  if (!settings_.DelayedAutoStart) return {};
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                             &delayed)) {
    // Saved at once, because it is both compared and reported below.
    const DWORD code = GetLastError();
    // Service managers without delayed start (Wine's) answer "invalid
    // level": the service still starts automatically, just not delayed.
    if (code != ERROR_INVALID_LEVEL) {
      return SystemError("ChangeServiceConfig2W delayed start", code);
    }
    logger::LogWarning(
        "Delayed automatic start is not supported by this service manager;",
        "the service starts automatically without delay");
  }
  return {};
}

Status<ManagerError> ScmManager::Start() {
  auto service = OpenOwnService(SERVICE_START | SERVICE_QUERY_STATUS);
  if (!service) return service.error();
  // This returns before the service is up, hence the wait that follows.
  if (!StartServiceW(service->get(), 0, nullptr)) {
    return LastError("StartServiceW");
  }
  // A service that ends during its start (a bad configuration file) must
  // not be reported as started.
  auto state = WaitWhile(service->get(), SERVICE_START_PENDING, kStartWaitMs);
  if (!state) return state.error();
  // Covers both a service that has already stopped and one still pending after 30 s.
  if (*state != SERVICE_RUNNING) {
    return SystemError("StartServiceW", ERROR_SERVICE_NEVER_STARTED);
  }
  return {};
}

Status<ManagerError> ScmManager::Stop() {
  auto service = OpenOwnService(SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return service.error();  // 1060: no such service
  SERVICE_STATUS status{};
  if (!ControlService(service->get(), SERVICE_CONTROL_STOP, &status)) {
    return LastError("ControlService");  // 1062: not started
  }
  // Control reports the pending stop before it returns, so this wait normally begins in that state
  // and ends when Serve reports the service stopped.
  auto state = WaitWhile(service->get(), SERVICE_STOP_PENDING, kStopWaitMs);
  if (!state) return state.error();
  if (*state != SERVICE_STOPPED) {
    return SystemError("ControlService", ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  return {};
}

// Does not stop the service. DeleteService only marks it for deletion; the entry goes once the
// service is stopped and all open handles to it are closed.
Status<ManagerError> ScmManager::Uninstall() {
  auto service = OpenOwnService(DELETE);
  if (!service) return service.error();
  if (!DeleteService(service->get())) return LastError("DeleteService");
  return {};
}

Status<ManagerError> ScmManager::Run() {
  g_running = this;
  // The table takes a non-const name pointer, hence a writable, null-terminated copy that lives as
  // long as the dispatcher call.
  std::vector<wchar_t> name(name_.begin(), name_.end());
  name.push_back(L'\0');
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ScmManager::ServiceMain},
                                  {nullptr, nullptr}};
  // Blocks this thread until the service has stopped; meanwhile ServiceMain runs on a thread the
  // dispatcher creates.
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD code = GetLastError();
    g_running = nullptr;
    // Started from a console rather than by the manager.
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      return RunUntilCloseRequest(program_);
    }
    return SystemError("StartServiceCtrlDispatcherW", code);
  }
  g_running = nullptr;
  std::lock_guard lock(mu_);
  return run_result_;
}

void WINAPI ScmManager::ServiceMain(DWORD argc, LPWSTR* argv) {
  ScmManager* self = g_running;
  // The manager passes the name it started the service under: with
  // --service-name it is not the default one.
  self->Serve(argc > 0 && argv[0] != nullptr ? argv[0] : self->name_.c_str());
}

// The service's whole life on its own thread: register the handler, start the program, wait for
// Control to signal, stop the program. Each outcome is reported to the manager.
void ScmManager::Serve(const wchar_t* name) {
  {
    // Control's stop path first calls Report, which takes mu_, so it cannot reach SetEvent before
    // this block has ended.
    std::lock_guard lock(mu_);
    status_handle_ = RegisterServiceCtrlHandlerExW(name, &Control, this);
    if (status_handle_ == nullptr) {
      run_result_ = LastError("RegisterServiceCtrlHandlerExW");
      return;
    }
    // Manual reset and initially unsignalled: a stop signalled before Serve begins to wait is not
    // lost.
    stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  }
  Report(SERVICE_START_PENDING, NO_ERROR, kStartHintMs);
  if (auto s = program_.Start(); !s) {
    // Stored before the stopped state is reported, since the dispatcher may then return and Run
    // read the result. The code is 0 because the program's error carries no system number here.
    SetRunResult(ManagerError{0, s.error().message});
    Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  Report(SERVICE_RUNNING);
  WaitForSingleObject(stop_event_, INFINITE);
  auto stopped = program_.Stop();
  if (!stopped) SetRunResult(ManagerError{0, stopped.error().message});
  Report(SERVICE_STOPPED,
         stopped ? NO_ERROR : static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
}

DWORD WINAPI ScmManager::Control(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* self = static_cast<ScmManager*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      self->Report(SERVICE_STOP_PENDING, NO_ERROR, kStopHintMs);
      SetEvent(self->stop_event_);
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
      // "sc control <name> paramchange": reload the configuration file.
      platform::NotifyReloadRequest();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void ScmManager::Report(DWORD state, DWORD exit_code, DWORD hint_ms) {
  std::lock_guard lock(mu_);
  const bool pending =
      state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status_.dwCurrentState = state;
  status_.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                     SERVICE_ACCEPT_PARAMCHANGE
                               : 0;
  status_.dwWin32ExitCode = exit_code;
  status_.dwServiceSpecificExitCode =
      exit_code == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
  status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
  status_.dwWaitHint = hint_ms;
  SetServiceStatus(status_handle_, &status_);
}

void ScmManager::SetRunResult(Status<ManagerError> result) {
  std::lock_guard lock(mu_);
  run_result_ = std::move(result);
}

}  // namespace

std::unique_ptr<ServiceManager> MakeServiceManager(Program& program,
                                                   ServiceSettings settings) {
  return std::make_unique<ScmManager>(program, std::move(settings));
}

}  // namespace corvane::system
