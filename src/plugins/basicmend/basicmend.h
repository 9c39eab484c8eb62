// basicmend: the generic update plug-in. The update host calls IU_Initialize,
// IU_PreUpdate and IU_PostUpdate around the update of one component, and
// IU_GetLastError after a failure; the host's INI file and section say what to
// do.
#pragma once
#include <windows.h>

extern "C" {
// 1 with the component's installation folder in `buffer` (cut to size - 1 and
// terminated; a size of 0 writes nothing); 0, buffer untouched, when it cannot
// be found.
int WINAPI IU_Initialize(const char* ini, const char* section, char* buffer, int size);
// Stops the running services of "StopService1"... and records them, in the
// process and in the registry; always 1.
int WINAPI IU_PreUpdate(const char* ini, const char* section);
// Puts the language files in place and starts the recorded services again,
// with the listed ones that an earlier, killed update stopped; always 1. Sets
// *rebootFlag to 1 when a service does not come back.
int WINAPI IU_PostUpdate(const char* ini, const char* section, int* rebootFlag);
// "Error information not available.", cut to size - 1 and terminated.
char* WINAPI IU_GetLastError(char* buffer, int size);
}

namespace basicmend {

// The platform's version query (GetVersionExA). The product always uses the
// real call; tests put their own in place to play another platform.
using GetVersionFn = BOOL(WINAPI*)(OSVERSIONINFOA* info);
extern GetVersionFn g_getVersion;
void RestoreVersionQuery();

}  // namespace basicmend
