#include <cstring>

#include "base/handles.h"
#include "base/system_text.h"
#include "plugins/wallmend/wallmend.h"

namespace wallmend {
namespace {

// A value read into a buffer of `bytes` bytes, whatever its type, cut at its
// first NUL; empty when it cannot be read.
std::string ReadValue(HKEY key, const char* name, unsigned bytes) {
  std::string buffer(bytes, '\0');
  DWORD size = bytes;
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
      ERROR_SUCCESS)
    return {};
  if (size > bytes) size = bytes;
  return std::string(buffer.data(), strnlen(buffer.data(), size));
}

}  // namespace

bool ReadFirewallInstallInfo(char* buffer, int size, int& majorVersion) {
  majorVersion = 0;
  unique_hkey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFirewallKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
  std::string directory = ReadValue(key.get(), "InstallationDirectory", kInstallDirBytes);
  std::string version = ReadValue(key.get(), "CurrentVersion", kVersionBytes);
  key.reset();
  if (version.size() >= 2 && version[0] >= '0' && version[0] <= '9' && version[1] == '.')
    majorVersion = version[0] - '0';
  if (directory.empty()) return false;
  CopyToBuffer(directory, buffer, size);
  return true;
}

}  // namespace wallmend
