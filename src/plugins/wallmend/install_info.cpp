/*
 * Reads the firewall's registry record afresh on each call and hands back its directory and major
 * version, which both IU_Initialize and IU_PostUpdate rely on.
 */
#include "base/handles.h"
#include "base/system_text.h"
#include "plugins/wallmend/wallmend.h"

namespace wallmend {

bool ReadFirewallInstallInfo(char* buffer, int size, int& majorVersion) {
  majorVersion = 0;
  unique_hkey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFirewallKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
  // A value that cannot be read stays empty.
  std::string directory, version;
  ReadRegValueText(key.get(), "InstallationDirectory", kInstallDirBytes, directory);
  ReadRegValueText(key.get(), "CurrentVersion", kVersionBytes, version);
  key.reset();
  // "6.1" gives 6; "10.2" has no dot in second place and leaves 0.
  if (version.size() >= 2 && version[0] >= '0' && version[0] <= '9' && version[1] == '.')
    majorVersion = version[0] - '0';
  if (directory.empty()) return false;
  CopyToBuffer(directory, buffer, size);
  return true;
}

}  // namespace wallmend
