// wallmend: the firewall update plug-in. The update host calls the four IU_
// exports around the update of the firewall component; the host's two leading
// arguments (an INI path and a section for other plug-ins) are not used here.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

extern "C" {
// 1 with the installation directory in `buffer` (cut to size - 1 and
// terminated; a size of 0 writes nothing), 0 when it cannot be read.
int WINAPI IU_Initialize(const char* hostArg1, const char* hostArg2, char* buffer, int size);
// 1; does nothing else.
int WINAPI IU_PreUpdate(const char* hostArg1, const char* hostArg2);
// Moves the new drivers (and the admission plug-in) into place; 1 on success,
// 0 with the last error code set. Sets *rebootFlag to 1 when a restart is
// needed; never clears it.
int WINAPI IU_PostUpdate(const char* hostArg1, const char* hostArg2, int* rebootFlag);
// The text of the last error code, cut to size - 1 and terminated; returns buffer.
char* WINAPI IU_GetLastError(char* buffer, int size);
}

namespace wallmend {

// Last error codes.
enum ErrorCode : uint32_t {
  kErrorNone = 0,
  kErrorCopyFailed = 1,
  kErrorSystemFolder = 2,
  kErrorCiscoFolder = 3,
  kErrorInstallDir = 4,
  kErrorLoadInstkit = 5,
  kErrorInstkitFunction = 6,
  kErrorOsVersion = 7,
};
uint32_t LastErrorCode();
void SetLastErrorCode(uint32_t code);
// The text IU_GetLastError gives for a code.
const char* ErrorText(uint32_t code);

// The firewall component's record in the registry.
inline constexpr const char* kFirewallKey = "SOFTWARE\\Varnok\\Zelmar\\Bastion";
inline constexpr unsigned kInstallDirBytes = 260;
inline constexpr unsigned kVersionBytes = 100;
// The installation directory into `buffer` (cut to size - 1, terminated) and
// the product's major version (0 unless "CurrentVersion" begins with a digit
// and a dot). False when the key cannot be opened or the directory is empty.
bool ReadFirewallInstallInfo(char* buffer, int size, int& majorVersion);

// Moves `source` onto `target` with the install-support library: true when the
// source does not exist or was copied (it is then deleted and *copied set);
// false with the last error code set otherwise.
bool CopyAndRemove(const std::string& source, bool* copied, const std::string& target);

// Tells the agent's policy manager that the firewall component changed: true
// when it accepted the request.
bool NotifyFirewallPolicy();
inline constexpr const char* kFirewallModuleOid = "1.3.6.1.4.1.7193.25.10.200";
inline constexpr const char* kFirewallNotifyOid = "1.3.6.1.4.1.7193.25.1.30.30";

// The two system queries IU_PostUpdate makes. The product always uses the real
// calls; tests put their own in place to play an older system.
struct SystemQueries {
  // GetVersionExA with the 148-byte record.
  BOOL(WINAPI* getVersion)(OSVERSIONINFOA* info);
  // GetSystemDirectoryA.
  UINT(WINAPI* getSystemDirectory)(char* buffer, UINT size);
};
extern SystemQueries g_systemQueries;
void RestoreSystemQueries();

}  // namespace wallmend
