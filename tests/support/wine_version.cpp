/*
 * Overrides one registry value for an object's lifetime: the constructor records what was there
 * before writing, and the destructor follows that record to delete the key, delete the value or
 * restore the old string.
 */
#include "wine_version.h"

#include <windows.h>

namespace testsupport {

namespace {

constexpr char kValue[] = "Version";

}  // namespace

WineVersionFor::WineVersionFor(const std::string& program, const std::string& version)
    : key_("Software\\Wine\\AppDefaults\\" + program) {
  HKEY key = nullptr;
  // Must run before RegCreateKeyExA, which creates a missing key and would hide that it was
  // absent.
  keyExisted_ = RegOpenKeyExA(HKEY_CURRENT_USER, key_.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
  if (keyExisted_) {
    char old[256] = {};
    // The byte held back keeps old null-terminated even if the stored string has no terminator.
    DWORD size = sizeof(old) - 1;
    DWORD type = 0;
    hadValue_ = RegQueryValueExA(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS &&
                type == REG_SZ;
    if (hadValue_) oldValue_ = old;
    RegCloseKey(key);
  }
  if (RegCreateKeyExA(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  // The size counts the terminator, so "win7" is written as 5 bytes.
  set_ = RegSetValueExA(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                        static_cast<DWORD>(version.size() + 1)) == ERROR_SUCCESS;
  RegCloseKey(key);
}

WineVersionFor::~WineVersionFor() {
  if (!keyExisted_) {
    RegDeleteKeyA(HKEY_CURRENT_USER, key_.c_str());
    return;
  }
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, key_.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  if (hadValue_)
    RegSetValueExA(key, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(oldValue_.c_str()),
                   static_cast<DWORD>(oldValue_.size() + 1));
  else
    RegDeleteValueA(key, kValue);
  RegCloseKey(key);
}

}  // namespace testsupport
