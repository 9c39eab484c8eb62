// basicmend.dll: the generic update plug-in. The update host calls
// IU_Initialize, IU_PreUpdate and IU_PostUpdate around the update of one
// component, and IU_GetLastError after a failure; the host's INI file and
// section say what to do.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "base/system_text.h"
#include "plugins/basicmend/basicmend.h"
#include "plugins/basicmend/ini.h"
#include "plugins/basicmend/install_folder.h"
#include "plugins/basicmend/language_files.h"
#include "plugins/basicmend/services.h"
#include "plugins/basicmend/stopped_services.h"

namespace basicmend {
namespace {

// Service keys: "StopService1" to "StopService20"; this value (also their
// default) ends the list.
constexpr int kMaxServices = 20;
constexpr const char* kEndOfServices = "Default String";
// Longest service name read (characters).
constexpr unsigned kServiceNameChars = 127;

constexpr const char* kLastErrorText = "Error information not available.";

// INI numbers of the services IU_PreUpdate stopped, in the order of stopping.
// Process-wide; a slot never written holds 0.
int g_stoppedServices[kMaxServices] = {};

std::string ServiceKey(int number) {
  char key[32];
  snprintf(key, sizeof(key), "StopService%d", number);
  return key;
}

std::string ReadServiceName(const char* ini, const char* section, int number) {
  return ReadIniString(ini, section, ServiceKey(number).c_str(), kEndOfServices, kServiceNameChars + 1);
}

// Stops a running service, recorded in the registry before the stop control
// goes out, so that a host killed from then on leaves the record for the next
// update. A stop that does not report 0 leaves the service as it was: its
// record goes again. True when the service is to be started after the update.
bool StopAndRecord(const std::string& name, const char* ini, const char* section, int delayMs) {
  RecordStop(name, ini, section);  // without the record the stop runs all the same
  if (StopOneService(name, delayMs) == 0) return true;
  ForgetStop(name);
  return false;
}

bool InSlots(int number, int used) {
  return std::find(g_stoppedServices, g_stoppedServices + used, number) != g_stoppedServices + used;
}

int UsedSlots() {
  return static_cast<int>(std::find(std::begin(g_stoppedServices), std::end(g_stoppedServices), 0) -
                          std::begin(g_stoppedServices));
}

// Appends to the slots the listed services that an earlier update stopped and
// never started again: its host was killed before IU_PostUpdate had started
// them, and the slots of that host went with it.
void AdoptEarlierStops(const char* ini, const char* section) {
  int next = UsedSlots();
  for (int n = 1; n <= kMaxServices && next < kMaxServices; ++n) {
    std::string name = ReadServiceName(ini, section, n);
    if (name == kEndOfServices) break;
    if (!InSlots(n, next) && IsStopRecorded(name) && !IsServiceRunning(name)) g_stoppedServices[next++] = n;
  }
}

}  // namespace
}  // namespace basicmend

using namespace basicmend;

extern "C" {

int WINAPI IU_Initialize(const char* ini, const char* section, char* buffer, int size) {
  std::string folder;
  if (!ReadInstallFolder(ini, section, &folder)) return 0;
  CopyToBuffer(folder, buffer, size);
  return 1;
}

int WINAPI IU_PreUpdate(const char* ini, const char* section) {
  if (!IsNtPlatform()) return 1;
  int delayMs = ReadIniInt(ini, section, "StopServiceDelay", 0);
  // An earlier update's slots go: what it did not start again is in the
  // registry records, which IU_PostUpdate adds.
  std::fill(std::begin(g_stoppedServices), std::end(g_stoppedServices), 0);
  int next = 0;
  for (int n = 1; n <= kMaxServices; ++n) {
    std::string name = ReadServiceName(ini, section, n);
    if (name == kEndOfServices) break;
    if (IsServiceRunning(name) && StopAndRecord(name, ini, section, delayMs)) g_stoppedServices[next++] = n;
  }
  return 1;
}

int WINAPI IU_PostUpdate(const char* ini, const char* section, int* rebootFlag) {
  CopyLanguageFiles(ini, section);
  if (!IsNtPlatform()) return 1;
  int delayMs = ReadIniInt(ini, section, "StartServiceDelay", 0);
  AdoptEarlierStops(ini, section);
  for (int slot = 0; slot < kMaxServices; ++slot) {
    std::string name = ReadServiceName(ini, section, g_stoppedServices[slot]);
    if (name == kEndOfServices) break;
    if (slot > 0 && delayMs > 0) Sleep(static_cast<DWORD>(delayMs));  // a negative delay waits nothing
    if (StartOneService(name, g_serviceWaits.startWaitMs) != 0 && rebootFlag) *rebootFlag = 1;
    // Tried: a failed start is the flag's to tell, not every later update's.
    ForgetStop(name);
  }
  return 1;
}

char* WINAPI IU_GetLastError(char* buffer, int size) {
  CopyToBuffer(kLastErrorText, buffer, size);
  return buffer;
}

}  // extern "C"
