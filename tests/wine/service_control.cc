// Sends one control to a service, for the Wine tests: Wine's sc has no
// "control" command. usage: corvane_service_control NAME paramchange
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[2], "paramchange") != 0) {
    std::fputs("usage: corvane_service_control NAME paramchange\n", stderr);
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return 3;
  SC_HANDLE service = OpenServiceA(manager, argv[1], SERVICE_PAUSE_CONTINUE);
  int code = 4;
  if (service != nullptr) {
    SERVICE_STATUS status{};
    code = ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &status)
               ? 0
               : static_cast<int>(GetLastError());
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return code;
}
