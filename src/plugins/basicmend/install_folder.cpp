/*
 * Turns the component name in the host's INI section into a folder with one registry lookup,
 * giving up at the first step that yields nothing.
 */
#include "plugins/basicmend/install_folder.h"

#include <windows.h>

#include "base/handles.h"
#include "base/system_text.h"
#include "plugins/basicmend/ini.h"

namespace basicmend {

bool ReadInstallFolder(const char* ini, const char* section, std::string* folder) {
  std::string component = ReadIniString(ini, section, "RegKEy", "", kRegKeyChars + 1);
  if (component.empty()) return false;
  std::string path = std::string(kProductKey) + "\\" + component;

  // Only the right to query values is requested, which the read needs.
  unique_hkey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
    return false;
  return ReadRegValueText(key.get(), "InstallationDirectory", kInstallDirBytes, *folder);
}

}  // namespace basicmend
