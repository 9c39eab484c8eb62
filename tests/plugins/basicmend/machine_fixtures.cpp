#include "machine_fixtures.h"

#include "paths.h"
#include "test_service.h"

namespace bmtest {
namespace {

constexpr const char* kProductKey = "Software\\Varnok\\Zelmar";
constexpr const char* kVendorKey = "Software\\Varnok";

bool KeyExists(const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

}  // namespace

// The process id separates parallel processes; within one process only the tag does, so each live
// key needs its own.
std::string UniqueName(const char* tag) { return std::string("PwBm") + tag + std::to_string(GetCurrentProcessId()); }

ComponentKey::ComponentKey(const std::string& name) : name_(name) {
  // Both parents must be looked up before the create call, which also makes any missing parent and
  // would hide that it was absent.
  hadVendor_ = KeyExists(kVendorKey);
  hadProduct_ = KeyExists(kProductKey);
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, Path().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
}

ComponentKey::~ComponentKey() {
  if (key_) RegCloseKey(key_);
  // RegDeleteKeyA refuses a key that has subkeys, so deletion runs from the child up to the vendor
  // key.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, Path().c_str());
  if (!hadProduct_) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kProductKey);
  if (!hadVendor_) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kVendorKey);
}

std::string ComponentKey::Path() const { return std::string(kProductKey) + "\\" + name_; }

bool ComponentKey::Set(DWORD type, const std::string& bytes) {
  // The size is passed as given, so a terminating null is stored only if the caller put one in
  // bytes.
  return key_ && RegSetValueExA(key_, "InstallationDirectory", 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

namespace {
constexpr const char* kPluginKey = "Software\\Varnok\\Zelmar\\basicmend";
constexpr const char* kRecordsKey = "Software\\Varnok\\Zelmar\\basicmend\\Stopped services";
}  // namespace

StopRecords::StopRecords() {
  hadVendor_ = KeyExists(kVendorKey);
  hadProduct_ = KeyExists(kProductKey);
  hadPlugin_ = KeyExists(kPluginKey);
  hadRecords_ = KeyExists(kRecordsKey);
}

StopRecords::~StopRecords() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRecordsKey, 0, KEY_READ | KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    const std::string ours = "-" + std::to_string(GetCurrentProcessId());
    std::vector<std::string> names;
    char name[256];
    for (DWORD i = 0;; ++i) {
      DWORD size = sizeof(name);
      if (RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      std::string text(name, size);
      if (text.rfind("pwbm-", 0) == 0 && text.size() > ours.size() &&
          text.compare(text.size() - ours.size(), ours.size(), ours) == 0)
        names.push_back(text);
    }
    for (const std::string& n : names) RegDeleteValueA(key, n.c_str());
    DWORD left = 0;
    RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &left, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(key);
    if (!hadRecords_ && left == 0) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kRecordsKey);
  }
  // A key that still holds a subkey is not deleted.
  if (!hadPlugin_) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kPluginKey);
  if (!hadProduct_) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kProductKey);
  if (!hadVendor_) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kVendorKey);
}

bool StopRecords::Read(const std::string& service, std::string* origin) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRecordsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  char data[1024] = {};
  DWORD size = sizeof(data) - 1;
  DWORD type = 0;
  bool found = RegQueryValueExA(key, service.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size) ==
               ERROR_SUCCESS;
  RegCloseKey(key);
  if (found && origin) *origin = type == REG_SZ ? std::string(data) : "(not REG_SZ)";
  return found;
}

LanguageLog::LanguageLog() {
  char windows[MAX_PATH];
  GetWindowsDirectoryA(windows, MAX_PATH);
  path_ = std::string(windows) + "\\corebasicmend.log";
  existed_ = testsupport::ReadFileBytes(path_, &original_);
}

LanguageLog::~LanguageLog() {
  if (existed_) {
    testsupport::WriteFileBytes(path_, original_);
    return;
  }
  // A file still open elsewhere may refuse deletion, so this retries up to 20 times, 50 ms apart,
  // and stops early once the file is gone.
  for (int i = 0; i < 20 && !DeleteFileA(path_.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND; ++i) Sleep(50);
}

std::vector<std::string> LanguageLog::Appended() const {
  std::string now;
  testsupport::ReadFileBytes(path_, &now);
  // A log shorter than the original cannot have been appended to, so its whole content counts as
  // new.
  std::string added = now.size() >= original_.size() ? now.substr(original_.size()) : now;
  testsupport::ScratchDir dir("bmlog");
  testsupport::WriteFileBytes(dir.File("added.log"), added);
  std::vector<std::string> lines;
  if (!ReadCrLfLines(dir.File("added.log"), &lines)) return {"(not CR LF)"};
  return lines;
}

}  // namespace bmtest
