// Reading the host's INI file with the buffer sizes the plug-in has always used.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace basicmend {

// Reads `key` of `section` into a buffer of `bufferSize` characters (so at
// most bufferSize - 1 characters; longer values are cut) with `def` as default.
inline std::string ReadIniString(const char* ini, const char* section, const char* key,
                                 const char* def, DWORD bufferSize) {
  std::vector<char> buffer(bufferSize + 1, '\0');
  DWORD n = GetPrivateProfileStringA(section, key, def, buffer.data(), bufferSize, ini);
  if (n >= bufferSize) n = bufferSize ? bufferSize - 1 : 0;
  return std::string(buffer.data(), n);
}

// An integer key; negative numbers keep their sign.
inline int ReadIniInt(const char* ini, const char* section, const char* key, int def) {
  return static_cast<int>(GetPrivateProfileIntA(section, key, def, ini));
}

}  // namespace basicmend
