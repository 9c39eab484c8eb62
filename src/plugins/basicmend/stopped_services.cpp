#include "plugins/basicmend/stopped_services.h"

#include <windows.h>

#include "base/handles.h"
#include "plugins/basicmend/service_log.h"

namespace basicmend {

bool RecordStop(const std::string& service, const char* ini, const char* section) {
  std::string origin = std::string(ini) + " [" + section + "]";
  unique_hkey key;
  LONG error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kStoppedServicesKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, key.put(), nullptr);
  if (error == ERROR_SUCCESS)
    error = RegSetValueExA(key.get(), service.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(origin.c_str()),
                           static_cast<DWORD>(origin.size() + 1));
  if (error == ERROR_SUCCESS) return true;
  ServiceLog log;
  log.Open();
  log.Write("Service \"%s\" cannot be recorded as stopped, error=%ld\n", service.c_str(), error);
  log.Close();
  return false;
}

bool IsStopRecorded(const std::string& service) {
  unique_hkey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kStoppedServicesKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
    return false;
  return RegQueryValueExA(key.get(), service.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

void ForgetStop(const std::string& service) {
  unique_hkey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kStoppedServicesKey, 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS) return;
  RegDeleteValueA(key.get(), service.c_str());
}

}  // namespace basicmend
