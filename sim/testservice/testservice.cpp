// Test service: an own-process service whose start and stop can be made slow
// and whose stop control can be refused. The registered command line is
//
//   testservice.exe NAME [--start-wait MS] [--stop-wait MS] [--refuse-stop MS]
//                        [--mark FILE]
//
//   --start-wait MS   stay in SERVICE_START_PENDING for MS before running
//   --stop-wait MS    on a stop control, stay in SERVICE_STOP_PENDING for MS
//   --refuse-stop MS  accept no stop control (the control fails); MS after it
//                     reported running the service stops on its own (0: never)
//   --mark FILE       append one line per event to FILE:
//                     "start T", "running T", "stop T", "stopped T", where T is
//                     the system time in 100 ns units (FILETIME)
//
// Started without the service control manager it exits with code 2.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/handles.h"

namespace {

struct Settings {
  std::string name;
  DWORD startWaitMs = 0;
  DWORD stopWaitMs = 0;
  bool refuseStop = false;
  DWORD refuseThenStopMs = 0;
  std::string markFile;
};

Settings g_settings;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
SERVICE_STATUS g_status{};
CRITICAL_SECTION g_lock;
HANDLE g_stopEvent = nullptr;  // set when the service is to end

void Mark(const char* event) {
  if (g_settings.markFile.empty()) return;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  unsigned long long t = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // The file is opened per line, so that the tests can read it at any time.
  for (int attempt = 0; attempt < 50; ++attempt) {
    unique_hfile h(CreateFileA(g_settings.markFile.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
      Sleep(10);
      continue;
    }
    char line[96];
    int n = snprintf(line, sizeof(line), "%s %llu\r\n", event, t);
    DWORD written = 0;
    WriteFile(h.get(), line, static_cast<DWORD>(n), &written, nullptr);
    return;
  }
}

void Report(DWORD state, DWORD waitHint = 0) {
  EnterCriticalSection(&g_lock);
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted =
      (state == SERVICE_RUNNING && !g_settings.refuseStop) ? SERVICE_ACCEPT_STOP : 0;
  g_status.dwWin32ExitCode = NO_ERROR;
  g_status.dwWaitHint = waitHint;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
    ++g_status.dwCheckPoint;
  else
    g_status.dwCheckPoint = 0;
  SetServiceStatus(g_statusHandle, &g_status);
  LeaveCriticalSection(&g_lock);
}

DWORD WINAPI Handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // Not accepted while refusing; the control manager rejects it before it
      // gets here, and should one arrive all the same, it fails.
      if (g_settings.refuseStop) return ERROR_CALL_NOT_IMPLEMENTED;
      Mark("stop");
      Report(SERVICE_STOP_PENDING, g_settings.stopWaitMs + 1000);
      SetEvent(g_stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, char**) {
  g_statusHandle = RegisterServiceCtrlHandlerExA(g_settings.name.c_str(), Handler, nullptr);
  if (!g_statusHandle) return;
  Mark("start");
  Report(SERVICE_START_PENDING, g_settings.startWaitMs + 1000);
  if (g_settings.startWaitMs) Sleep(g_settings.startWaitMs);
  Report(SERVICE_RUNNING);
  Mark("running");

  DWORD limit = INFINITE;
  if (g_settings.refuseStop && g_settings.refuseThenStopMs != 0) limit = g_settings.refuseThenStopMs;
  if (WaitForSingleObject(g_stopEvent, limit) == WAIT_OBJECT_0 && g_settings.stopWaitMs)
    Sleep(g_settings.stopWaitMs);
  Mark("stopped");
  Report(SERVICE_STOPPED);
}

bool ParseArgs(int argc, char** argv) {
  if (argc < 2) return false;
  g_settings.name = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--start-wait") {
      g_settings.startWaitMs = strtoul(v, nullptr, 10);
    } else if (a == "--stop-wait") {
      g_settings.stopWaitMs = strtoul(v, nullptr, 10);
    } else if (a == "--refuse-stop") {
      g_settings.refuseStop = true;
      g_settings.refuseThenStopMs = strtoul(v, nullptr, 10);
    } else if (a == "--mark") {
      g_settings.markFile = v;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!ParseArgs(argc, argv)) {
    fprintf(stderr,
            "usage: testservice NAME [--start-wait MS] [--stop-wait MS] [--refuse-stop MS] [--mark FILE]\n");
    return 1;
  }
  InitializeCriticalSection(&g_lock);
  g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::string name = g_settings.name;
  SERVICE_TABLE_ENTRYA table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) return 2;
  return 0;
}
