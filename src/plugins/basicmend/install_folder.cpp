#include "plugins/basicmend/install_folder.h"

#include <windows.h>

#include <cstring>

#include "base/handles.h"
#include "plugins/basicmend/ini.h"

namespace basicmend {

bool ReadInstallFolder(const char* ini, const char* section, std::string* folder) {
  std::string component = ReadIniString(ini, section, "RegKEy", "", kRegKeyChars + 1);
  if (component.empty()) return false;
  std::string path = std::string(kProductKey) + "\\" + component;

  unique_hkey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
    return false;
  char data[kInstallDirBytes];
  DWORD size = sizeof(data);
  if (RegQueryValueExA(key.get(), "InstallationDirectory", nullptr, nullptr,
                       reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS)
    return false;
  if (size > sizeof(data)) size = sizeof(data);
  // The value need not be a string, nor terminated.
  folder->assign(data, strnlen(data, size));
  return true;
}

}  // namespace basicmend
