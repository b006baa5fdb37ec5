// The Windows service "VornDB": the dispatcher, the service's entry and its control handler.
#ifdef _WIN32
#include "os/service.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <mutex>
#include <utility>

#include "logging/init_logging.hpp"

namespace vorn::os {

namespace {

wchar_t kServiceName[] = L"VornDB";
constexpr DWORD kStopWaitHintMs = 10000;

// Guards everything below. service_main runs on a dispatcher thread, the control handler on the thread that
// called the dispatcher, and start-up registers the stop sync from the body's thread.
std::mutex g_mutex;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
ServiceBody g_body;
std::function<void()> g_stop_sync;

void report_status(DWORD state, DWORD controls_accepted, DWORD win32_exit_code, DWORD service_exit_code,
                   DWORD check_point, DWORD wait_hint) {
  std::lock_guard lock(g_mutex);
  if (g_status_handle == nullptr) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = controls_accepted;
  status.dwWin32ExitCode = win32_exit_code;
  status.dwServiceSpecificExitCode = service_exit_code;
  status.dwCheckPoint = check_point;
  status.dwWaitHint = wait_hint;
  SetServiceStatus(g_status_handle, &status);  // a failed report is ignored: the server runs anyway
}

DWORD WINAPI service_control_handler(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/,
                                     LPVOID /*context*/) {
  if (control != SERVICE_CONTROL_STOP) return ERROR_CALL_NOT_IMPLEMENTED;
  report_status(SERVICE_STOP_PENDING, 0, NO_ERROR, 0, 1, kStopWaitHintMs);
  std::function<void()> sync_logs;
  {
    std::lock_guard lock(g_mutex);
    sync_logs = g_stop_sync;
  }
  // Answered statements keep their write-ahead-log records and the log keeps its last lines; nothing
  // may stop the process from ending, so a failing sync is passed over.
  try {
    if (sync_logs) sync_logs();
  } catch (...) {
  }
  logging::flush_logging();
  report_status(SERVICE_STOPPED, 0, NO_ERROR, 0, 0, 0);
  ExitProcess(0);
}

void WINAPI service_main(DWORD /*argc*/, LPWSTR* /*argv*/) {
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(kServiceName, service_control_handler, nullptr);
  if (handle == nullptr) return;
  ServiceBody body;
  {
    std::lock_guard lock(g_mutex);
    g_status_handle = handle;
    body = g_body;
  }
  report_status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, NO_ERROR, 0, 0, 0);
  int exit_code = body ? body() : 1;
  // Reporting stopped ends the dispatcher, so run_as_service returns and the process can end.
  report_status(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR,
                exit_code != 0 ? static_cast<DWORD>(exit_code) : 1, 0, 0);
}

}  // namespace

bool run_as_service(ServiceBody body) {
  {
    std::lock_guard lock(g_mutex);
    g_body = std::move(body);
  }
  SERVICE_TABLE_ENTRYW services[] = {{kServiceName, service_main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(services) != FALSE;
}

void set_service_stop_sync(std::function<void()> sync_logs) {
  std::lock_guard lock(g_mutex);
  g_stop_sync = std::move(sync_logs);
}

}  // namespace vorn::os
#endif  // _WIN32
