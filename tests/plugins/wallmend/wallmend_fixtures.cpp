/*
 * Takes over machine-wide state for a test and gives it back: registry values, driver files, an
 * environment variable and a running agent. The constructors save what is there before clearing or
 * replacing it, and the destructors restore it, so a fixture has to outlive every step that relies
 * on it. NativeFileSystem is held in short scopes around accesses to the native drivers folder.
 * Agent sets its pipe name in the environment before it starts the process, so that the process
 * and later children inherit it.
 */
#include "wallmend_fixtures.h"

#include <atomic>

namespace wmtest {
namespace {

constexpr const char* kKey = "SOFTWARE\\Varnok\\Zelmar\\Bastion";
constexpr const char* kProduct = "SOFTWARE\\Varnok\\Zelmar";
constexpr const char* kVendor = "SOFTWARE\\Varnok";

bool KeyExists(const char* path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Asks for index 0 each time because a deletion moves the remaining values down; counting up would
// skip some. A value that cannot be deleted ends the loop instead of repeating it forever. Subkeys
// stay.
void DeleteAllValues(HKEY key) {
  for (;;) {
    // A value name has at most 16383 characters, so this fits the longest one with its terminator.
    char name[16384];
    DWORD n = sizeof(name);
    if (RegEnumValueA(key, 0, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return;
    if (RegDeleteValueA(key, name) != ERROR_SUCCESS) return;
  }
}

// Saving, clearing and restoring all run over this list; a driver that a test writes under another
// name is neither removed nor put back.
const char* const kDriverNames[] = {"hostwall.sys", "pktfilt.sys", "netshim5.sys"};

}  // namespace

FirewallRecord::FirewallRecord() {
  // Asked before RegCreateKeyExA, which also makes missing parents; afterwards all three keys
  // would exist and the destructor could not tell which to remove.
  hadVendor_ = KeyExists(kVendor);
  hadProduct_ = KeyExists(kProduct);
  existed_ = KeyExists(kKey);
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  for (DWORD i = 0;; ++i) {
    char name[16384];
    DWORD n = sizeof(name), type = 0, size = 0;
    // The first call gets the name, type and data size without data; the second fills a string of
    // that size.
    if (RegEnumValueA(key, i, name, &n, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    Value v{name, type, std::string(size, '\0')};
    // The first call replaced the buffer size with the name's length, so it is set again.
    n = sizeof(name);
    RegEnumValueA(key, i, name, &n, nullptr, &type, reinterpret_cast<BYTE*>(v.data.data()), &size);
    v.data.resize(size);
    saved_.push_back(v);
  }
  // Only after the enumeration, since deleting inside it would shift the indexes.
  DeleteAllValues(key);
  RegCloseKey(key);
}

FirewallRecord::~FirewallRecord() {
  if (existed_) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
      // Removes values the test added, which writing the saved ones back would not touch.
      DeleteAllValues(key);
      for (const Value& v : saved_)
        RegSetValueExA(key, v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                       static_cast<DWORD>(v.data.size()));
      RegCloseKey(key);
    }
    return;
  }
  // Deepest key first, because RegDeleteKeyA refuses a key that still has subkeys.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey);
  if (!hadProduct_) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kProduct);
  if (!hadVendor_) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kVendor);
}

// Writes the bytes as they are, so a string must bring its own terminator, as SetString does. The
// key is created again if Remove deleted it.
bool FirewallRecord::Set(const char* name, DWORD type, const std::string& bytes) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

bool FirewallRecord::Set(const std::string& directory, const char* version) {
  return SetString("InstallationDirectory", directory) && (!version || SetString("CurrentVersion", version));
}

void FirewallRecord::Remove() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey); }

bool MakeFolders(const std::string& path) {
  // Starts after the drive's "C:\": for "C:\a\b" the loop makes "C:\a" and the call below makes
  // "C:\a\b". Failures are ignored because a folder may already exist; the attribute check at the
  // end decides.
  for (size_t pos = path.find('\\', 3); pos != std::string::npos; pos = path.find('\\', pos + 1))
    CreateDirectoryA(path.substr(0, pos).c_str(), nullptr);
  CreateDirectoryA(path.c_str(), nullptr);
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string Read(const std::string& path) {
  std::string bytes;
  if (!testsupport::ReadFileBytes(path, &bytes)) return "(missing)";
  return bytes;
}

bool InstallDir::Add(const std::string& relative) const {
  std::string path = Update(relative);
  // The content carries the relative path, so "vista\hostwall.sys" and "winnt\hostwall.sys" can be
  // told apart once both are just hostwall.sys.
  return MakeFolders(path.substr(0, path.find_last_of('\\'))) && testsupport::WriteFileBytes(path, "new " + relative);
}

// Redirection belongs to the thread, so the object must be destroyed on the thread that made it.
// If switching off fails, off_ stays false and nothing is reverted.
NativeFileSystem::NativeFileSystem() { off_ = Wow64DisableWow64FsRedirection(&old_) != FALSE; }
NativeFileSystem::~NativeFileSystem() {
  if (off_) Wow64RevertWow64FsRedirection(old_);
}

SystemDrivers::SystemDrivers() {
  char windows[MAX_PATH];
  GetWindowsDirectoryA(windows, MAX_PATH);
  windows_ = windows;
  for (const char* name : kDriverNames) {
    Saved s{name, false, false, {}, {}};
    {
      NativeFileSystem native;
      s.native = testsupport::ReadFileBytes(Native(name), &s.nativeBytes);
    }
    s.wow = testsupport::ReadFileBytes(Redirected(name), &s.wowBytes);
    saved_.push_back(s);
  }
  RemoveAll();
}

SystemDrivers::~SystemDrivers() {
  // Clears first, so that a file absent before the test is absent again; only those that were read
  // at the start are written back.
  RemoveAll();
  for (const Saved& s : saved_) {
    if (s.native) {
      NativeFileSystem native;
      testsupport::WriteFileBytes(Native(s.name), s.nativeBytes);
    }
    if (s.wow) testsupport::WriteFileBytes(Redirected(s.name), s.wowBytes);
  }
}

// Builds the path only. A 32-bit caller must hold a NativeFileSystem while using it, or it reaches
// syswow64 instead.
std::string SystemDrivers::Native(const std::string& name) const { return windows_ + "\\system32\\drivers\\" + name; }
std::string SystemDrivers::Redirected(const std::string& name) const {
  return windows_ + "\\syswow64\\drivers\\" + name;
}

void SystemDrivers::RemoveAll() const {
  for (const char* name : kDriverNames) {
    {
      NativeFileSystem native;
      DeleteFileA(Native(name).c_str());
    }
    DeleteFileA(Redirected(name).c_str());
  }
}

EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
  char buffer[32768];
  DWORD n = GetEnvironmentVariableA(name, buffer, sizeof(buffer));
  // With too small a buffer the call returns the needed size, which the upper bound rejects. An
  // empty value gives 0 and is treated as unset.
  had_ = n > 0 && n < sizeof(buffer);
  if (had_) old_.assign(buffer, n);
  SetEnvironmentVariableA(name, value);
}

EnvVar::~EnvVar() { SetEnvironmentVariableA(name_.c_str(), had_ ? old_.c_str() : nullptr); }

namespace {

std::string UniquePipe() {
  static std::atomic<int> n{0};
  // The process id separates test processes, the counter separates agents within one, and the tick
  // count helps when an id is reused.
  return "wallmendtest-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n) + "-" +
         std::to_string(GetTickCount());
}

}  // namespace

// env_ reads pipe_, so pipe_ has to stay declared before it in the class.
Agent::Agent(const std::string& storeXml) : dir_("wmagent"), pipe_(UniquePipe()), env_("KAVO_PIPE", pipe_.c_str()) {
  testsupport::WriteFileBytes(dir_.File("store.xml"), storeXml);
  // The agent obeys a stop only with the token it was started with; /Stop takes it from this environment.
  if (!GetEnvironmentVariableA("KAVO_STOP_TOKEN", nullptr, 0))
    SetEnvironmentVariableA("KAVO_STOP_TOKEN", ("pw-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                std::to_string(GetTickCount()) + "-" + std::to_string(rand()))
                                                   .c_str());
  std::string command = testsupport::Quote(testsupport::BinPath("kavoagent.exe")) + " /Pipe:" + pipe_ +
                        " /Store:" + testsupport::Quote(dir_.File("store.xml")) +
                        " /Alerts:" + testsupport::Quote(dir_.File("alerts.log"));
  if (!child_.Start(command)) return;
  std::string full = "\\\\.\\pipe\\" + pipe_;
  DWORD begin = GetTickCount();
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 gives 512
  // ms.
  while (GetTickCount() - begin < 20000) {
    // This fails at once while the pipe does not exist, whatever the timeout, so the sleep below
    // spaces the attempts.
    if (WaitNamedPipeA(full.c_str(), 100)) {
      started_ = true;
      break;
    }
    Sleep(20);
  }
}

Agent::~Agent() { Stop(); }

std::string Agent::Stop() {
  // A repeated call, such as the destructor's after a test's own, returns the kept output without
  // sending another stop.
  if (stopped_ || !child_.Handle()) return output_;
  stopped_ = true;
  // A second run of the same program passes the stop request over the pipe; the first gets 20
  // seconds to end before it is killed.
  testsupport::RunProcess(testsupport::Quote(testsupport::BinPath("kavoagent.exe")) + " /Pipe:" + pipe_ + " /Stop");
  testsupport::ProcessResult r = child_.Wait(20000);
  if (r.timedOut) child_.Kill();
  output_ = r.output;
  return output_;
}

// Counts lines, not occurrences: "a\nb a a" searched for "a" gives 2. A last line without a line
// feed counts too.
int CountLines(const std::string& text, const std::string& what) {
  int count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (text.substr(pos, end - pos).find(what) != std::string::npos) ++count;
    pos = end + 1;
  }
  return count;
}

}  // namespace wmtest
