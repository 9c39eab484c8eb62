#include "plugins/basicmend/services.h"

#include "base/handles.h"
#include "plugins/basicmend/basicmend.h"
#include "plugins/basicmend/service_log.h"

namespace basicmend {
namespace {

// A service on its way to running counts as active, so it is stopped like a running one and not
// started twice. Paused and stop-pending services do not count.
bool IsActiveState(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_RUNNING || state == SERVICE_CONTINUE_PENDING;
}

// Peeks, translates and dispatches the calling thread's window messages until
// `ms` of tick count have passed, sleeping while none are waiting.
void ProcessMessagesFor(DWORD ms) {
  DWORD begin = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
    // ms.
    DWORD elapsed = GetTickCount() - begin;
    if (elapsed >= ms) return;
    // Wakes early when a message arrives; the loop then dispatches it and waits only for the rest
    // of the time.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - elapsed, QS_ALLINPUT);
  }
}

// The stop itself, with the service log. 0, 1 or 2 as StopOneService.
int LoggedStop(SC_HANDLE manager, const std::string& name, int delayMs) {
  ServiceLog log;
  log.Open();  // without a log the stop runs all the same

  unique_schandle service(OpenServiceA(manager, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) {
    log.Write("Service \"%s\" open failed\n", name.c_str());
    log.Close();
    return 1;
  }
  log.Write("Service \"%s\" opened\n", name.c_str());

  SERVICE_STATUS status{};
  QueryServiceStatus(service.get(), &status);
  DWORD state = status.dwCurrentState;
  log.Write("[Initial] Service \"%s\" status=%d\n", name.c_str(), static_cast<int>(state));

  int result = 0;
  if (state == SERVICE_STOPPED) {
    log.Write("Service \"%s\" already stopped\n", name.c_str());
  } else {
    log.Write("Sending stop control to service \"%s\"\n", name.c_str());
    SERVICE_STATUS answer = status;
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &answer)) {
      state = answer.dwCurrentState;
    } else {
      // What a failed control leaves in the status is not reliable; the state
      // queried just before stands.
      log.Write("Service \"%s\" stop control failed\n", name.c_str());
      result = 2;
    }
    for (int poll = 0; poll < kStopPolls; ++poll) {
      Sleep(g_serviceWaits.stopPollMs);
      log.Write("[%d] Service \"%s\" status=%d\n", poll, name.c_str(), static_cast<int>(state));
      SERVICE_STATUS now{};
      if (QueryServiceStatus(service.get(), &now)) state = now.dwCurrentState;
      if (state == SERVICE_STOPPED) break;
    }
  }
  log.Write("[Final] Service \"%s\" status=%d\n", name.c_str(), static_cast<int>(state));
  service.reset();

  log.Write("Service post-stop timeout=%d\n", delayMs);
  if (delayMs > 0) Sleep(static_cast<DWORD>(delayMs));  // a negative delay waits nothing

  log.Write("Service \"%s\" stop operation completed, result=%d\n", name.c_str(), result);
  log.Close();
  return result;
}

}  // namespace

GetVersionFn g_getVersion = &GetVersionExA;

void RestoreVersionQuery() { g_getVersion = &GetVersionExA; }

ServiceWaits g_serviceWaits = {kStopPollMs, kStartWaitMs};

void RestoreServiceWaits() { g_serviceWaits = {kStopPollMs, kStartWaitMs}; }

bool IsNtPlatform() {
  OSVERSIONINFOA info{};
  // GetVersionExA fails unless the structure's size is filled in first.
  info.dwOSVersionInfoSize = sizeof(info);
  return g_getVersion(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

bool IsServiceRunning(const std::string& name) {
  if (!IsNtPlatform()) return false;
  unique_schandle manager(OpenSCManagerA(nullptr, nullptr, GENERIC_READ));
  if (!manager) return false;
  unique_schandle service(OpenServiceA(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
  if (!service) return false;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status)) return false;
  return IsActiveState(status.dwCurrentState);
}

int StopOneService(const std::string& name, int delayMs) {
  unique_schandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return -1;
  // A service that is not active counts as success, and no log is opened for it.
  if (!IsServiceRunning(name)) return 0;
  return LoggedStop(manager.get(), name, delayMs);
}

namespace {

// The start itself; the results of StartOneService.
int StartAndWait(const std::string& name, DWORD waitLimitMs) {
  unique_schandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return -1;
  {
    unique_schandle service(OpenServiceA(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return 1;
    SERVICE_STATUS status{};
    // A failed query counts as not active, so the start is tried; if the service runs after all,
    // the error check below accepts that.
    bool active = QueryServiceStatus(service.get(), &status) && IsActiveState(status.dwCurrentState);
    if (!active && !StartServiceA(service.get(), 0, nullptr)) {
      DWORD error = GetLastError();
      if (error != ERROR_SERVICE_ALREADY_RUNNING) return static_cast<int>(error);
    }
  }
  // A limit of 0 means start without waiting: success then says only that the request was accepted
  // or not needed.
  if (waitLimitMs == 0) return 0;

  unique_schandle service(OpenServiceA(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return -4;
  DWORD begin = GetTickCount();
  for (;;) {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service.get(), &status) && status.dwCurrentState == SERVICE_RUNNING) return 0;
    // Checked after the state, so the service is queried at least once; the wait can overrun the
    // limit by about one message slice.
    if (GetTickCount() - begin >= waitLimitMs) return -3;
    ProcessMessagesFor(kMessageSliceMs);
  }
}

}  // namespace

int StartOneService(const std::string& name, DWORD waitLimitMs) {
  int result = StartAndWait(name, waitLimitMs);
  if (result != 0) {
    ServiceLog log;
    log.Open();
    log.Write("Service \"%s\" start failed, result=%d\n", name.c_str(), result);
    log.Close();
  }
  return result;
}

}  // namespace basicmend
