// Stopping and starting the component's services.
#pragma once
#include <windows.h>

#include <string>

namespace basicmend {

// Polls after a stop control: at most this many, one a second.
inline constexpr int kStopPolls = 30;
inline constexpr DWORD kStopPollMs = 1000;
// How long IU_PostUpdate waits for a started service to run.
inline constexpr DWORD kStartWaitMs = 10000;

// The waits of a stop and a start. The product always waits kStopPollMs and
// kStartWaitMs; tests put shorter ones in place.
struct ServiceWaits {
  DWORD stopPollMs;   // before each status poll after a stop control
  DWORD startWaitMs;  // for a service that IU_PostUpdate started to run
};
extern ServiceWaits g_serviceWaits;
void RestoreServiceWaits();
// Window messages are processed for this long between two status queries.
inline constexpr DWORD kMessageSliceMs = 100;

// GetVersionExA succeeds and reports VER_PLATFORM_WIN32_NT.
bool IsNtPlatform();

// The service is start pending, running or continue pending. Not running on a
// platform outside the NT family and whenever the service cannot be queried.
bool IsServiceRunning(const std::string& name);

// Stops a running service, writing the service log, and waits `delayMs`
// afterwards. 0: stopped, already stopped, or still stopping after the polls;
// 1: the service cannot be opened for stopping; 2: the stop control failed;
// -1: the service control manager cannot be opened (nothing logged). A service
// that is not running gives 0 at once, without a log.
int StopOneService(const std::string& name, int delayMs);

// Starts a service unless it runs already and, when `waitLimitMs` is not 0,
// waits for it to run, processing the thread's window messages meanwhile.
// 0: running; -1: no service control manager; 1: the service cannot be opened;
// -4: it cannot be opened again to wait; -3: not running within the limit;
// any other value: the error of StartServiceA. A failed start is written to
// the service log.
int StartOneService(const std::string& name, DWORD waitLimitMs);

}  // namespace basicmend
