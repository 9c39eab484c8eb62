/*
 * Puts the session's registry key, the trace log and the probe program at a test's disposal.
 * SessionKeyGuard keeps the key's former values in memory and deletes the key; the free functions
 * then plant and read raw values, and ReadOnlySessionKey can make the key refuse writes for a
 * while. It has to be destroyed before the guard, which could not delete the key otherwise.
 * TraceCapture notes the log's length before an action and later returns what one process has
 * added. ProbeDir runs copies of the probe in a directory of its own, and Field picks single
 * values out of their reports.
 */
#include "session_test_support.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/handles.h"
#include "base/tracelog.h"
#include "base/utils.h"

namespace sessiontest {

namespace {

// Must be the same key as kSessionKeyPath: the tests plant values here and expect the session code
// to load them.
constexpr char kKey[] = "SOFTWARE\\Varnok\\Zelmar\\HotFix";
// Must be the name the sessions lock. With any other name SessionMutexHolder would find no mutex
// and report nothing.
constexpr char kMutex[] = "88966103-E7E3-4c03-9002-20E6494FCDD8";
// The images that open sessions here: the controller and the test programs.
constexpr const char* kSessionOpeners[] = {"patchwarden.exe", "session_probe.exe", "lock_probe.exe",
                                           "levelprobe.exe", "controller_level_probe.exe",
                                           "cut_step.exe"};

// "<pid> <path>" of every running process with one of those images but this one.
std::string RunningSessionOpeners() {
  std::string list;
  // A failed snapshot is INVALID_HANDLE_VALUE and not null, hence the wrapper for file handles.
  unique_hfile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return list;
  PROCESSENTRY32 entry{};
  // Process32First fails unless the size is filled in.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32First(snapshot.get(), &entry); more;
       more = Process32Next(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) continue;
    for (const char* image : kSessionOpeners) {
      if (lstrcmpiA(entry.szExeFile, image) != 0) continue;
      std::string path;
      // The path of a process may not be obtainable; its image name is listed then.
      if (!GetProcessModulePath(entry.th32ProcessID, path)) path = entry.szExeFile;
      list += "\n  " + std::to_string(entry.th32ProcessID) + " " + path;
    }
  }
  return list;
}

bool OpenKey(REGSAM access, unique_hkey& key) {
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, access, key.put()) == ERROR_SUCCESS;
}

}  // namespace

// Returns an empty text when a session could be opened, otherwise a message naming the processes
// that may hold the mutex. It only tries the lock and does not keep it.
std::string SessionMutexHolder() {
  unique_handle mutex(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kMutex));
  if (!mutex) return "";
  const DWORD wait = WaitForSingleObject(mutex.get(), 0);
  // An abandoned mutex also passes to the waiting thread, so both results need the release. A
  // mutex this thread already holds counts as free too, because its owner can lock it again.
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
    ReleaseMutex(mutex.get());
    return "";
  }
  const std::string openers = RunningSessionOpeners();
  return std::string("the session mutex ") + kMutex +
         " is held by another process, so no session can be opened; running processes that "
         "open sessions:" +
         (openers.empty() ? std::string(" none of the known images") : openers);
}

// Saves all values of the key, deletes it, and then reports a foreign holder of the mutex, which
// would make the tests that follow fail for no visible reason.
SessionKeyGuard::SessionKeyGuard() {
  unique_hkey key;
  existed_ = OpenKey(KEY_READ, key);
  if (existed_) {
    for (DWORD i = 0;; ++i) {
      // A value name has at most 16383 characters, so this holds the longest one and its NUL.
      char name[16384];
      DWORD nameLen = sizeof(name);
      DWORD type = 0;
      DWORD size = 0;
      // Fetches only the name, type and size; the data is read by name below, once the buffer has
      // that size.
      if (RegEnumValueA(key.get(), i, name, &nameLen, nullptr, &type, nullptr, &size) !=
          ERROR_SUCCESS)
        break;
      Value v{std::string(name, nameLen), type, std::string(size, '\0')};
      DWORD got = size;
      RegQueryValueExA(key.get(), v.name.c_str(), nullptr, &type,
                       reinterpret_cast<BYTE*>(v.data.data()), &got);
      v.data.resize(got);
      values_.push_back(std::move(v));
    }
  }
  // A deleted key lingers until its last handle is closed, and creating it again would fail
  // meanwhile, so the handle goes first.
  key.reset();
  Clear();
  const std::string holder = SessionMutexHolder();
  // Does not end the test, but puts the likely cause ahead of the failures that follow from it.
  if (!holder.empty()) ADD_FAILURE() << holder;
}

// Removes what the test left and writes the saved values back with their types. If there was no
// key at first, none is left behind.
SessionKeyGuard::~SessionKeyGuard() {
  Clear();
  if (!existed_) return;
  unique_hkey key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, key.put(), nullptr) != ERROR_SUCCESS)
    return;
  for (const Value& v : values_)
    RegSetValueExA(key.get(), v.name.c_str(), 0, v.type,
                   reinterpret_cast<const BYTE*>(v.data.data()), static_cast<DWORD>(v.data.size()));
}

// Deletes the key with its values, though not if it has subkeys. The result is ignored because a
// missing key is fine here.
void SessionKeyGuard::Clear() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey); }

// Saves the key's access list, replaces it with one that allows only reading, and tests whether
// writing is really refused. The key is created if it is missing.
ReadOnlySessionKey::ReadOnlySessionKey() {
  unique_hkey key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, key.put(), nullptr) != ERROR_SUCCESS)
    return;
  DWORD size = 0;
  // Without a buffer the call only tells the size needed.
  RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, nullptr, &size);
  saved_.resize(size);
  if (size == 0 || RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, saved_.data(), &size) !=
                       ERROR_SUCCESS)
    return;

  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
    return;
  char aclBuffer[256];
  ACL* acl = reinterpret_cast<ACL*>(aclBuffer);
  SECURITY_DESCRIPTOR sd;
  // The new list has a single entry, so whatever it does not grant is refused. WRITE_DAC is
  // granted so that the destructor can put the old list back.
  bool ok = InitializeAcl(acl, sizeof(aclBuffer), ACL_REVISION) &&
            AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ | WRITE_DAC | READ_CONTROL, everyone) &&
            InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
  if (ok) {
    ok = RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, &sd) == ERROR_SUCCESS;
    // applied_ says that there is a list to restore, active_ that the refusal works. They differ
    // where the new list was set but an open for writing still succeeds.
    applied_ = ok;
  }
  FreeSid(everyone);
  if (!ok) return;
  unique_hkey probe;
  active_ = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, probe.put()) ==
            ERROR_ACCESS_DENIED;
}

ReadOnlySessionKey::~ReadOnlySessionKey() {
  if (!applied_) return;
  unique_hkey key;
  // Asks for WRITE_DAC alone, since a request for full access would be refused by the list that is
  // to be replaced.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, WRITE_DAC, key.put()) != ERROR_SUCCESS) return;
  RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, saved_.data());
}

// Returns the raw bytes, including any closing NUL, or nothing if the key or the value is missing.
// An empty value is returned with empty data, without the second query.
std::optional<RegValue> GetValue(const std::string& name) {
  unique_hkey key;
  if (!OpenKey(KEY_READ, key)) return std::nullopt;
  RegValue v;
  DWORD size = 0;
  if (RegQueryValueExA(key.get(), name.c_str(), nullptr, &v.type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  v.data.resize(size);
  if (size != 0 && RegQueryValueExA(key.get(), name.c_str(), nullptr, &v.type,
                                    reinterpret_cast<BYTE*>(v.data.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  v.data.resize(size);
  return v;
}

// Creates the key if needed and stores the bytes unchanged, whether or not they suit the type.
// This is how tests plant malformed values.
bool SetValue(const std::string& name, DWORD type, const std::string& data) {
  unique_hkey key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, key.put(), nullptr) != ERROR_SUCCESS)
    return false;
  return RegSetValueExA(key.get(), name.c_str(), 0, type,
                        reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}

bool SetDword(const std::string& name, uint32_t value) {
  return SetValue(name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), 4));
}

bool SetString(const std::string& name, const std::string& text) {
  // The closing NUL is part of the stored data, as is usual for REG_SZ.
  return SetValue(name, REG_SZ, text + std::string(1, '\0'));
}

// Unlike SetValue it does not create the key, and it returns false when the key or the value is
// missing.
bool DeleteValue(const std::string& name) {
  unique_hkey key;
  if (!OpenKey(KEY_ALL_ACCESS, key)) return false;
  return RegDeleteValueA(key.get(), name.c_str()) == ERROR_SUCCESS;
}

std::optional<uint32_t> GetDword(const std::string& name) {
  auto v = GetValue(name);
  // A wrong type or size gives nothing and not a converted number, so a badly stored item shows up
  // in the comparison.
  if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
  uint32_t value = 0;
  std::copy(v->data.begin(), v->data.end(), reinterpret_cast<char*>(&value));
  return value;
}

std::optional<std::string> GetString(const std::string& name) {
  auto v = GetValue(name);
  if (!v || v->type != REG_SZ) return std::nullopt;
  std::string text = v->data;
  // Takes off one NUL at most; a second one would stay and make a comparison fail.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Remembers where the log ends now. If it cannot be read yet, offset_ keeps its initial value.
TraceCapture::TraceCapture() : path_(GetLogFilePath()) {
  std::string bytes;
  if (testsupport::ReadFileBytes(path_, &bytes)) offset_ = bytes.size();
}

std::vector<std::string> TraceCapture::Lines(DWORD pid) const {
  std::vector<std::string> lines;
  std::string bytes;
  if (!testsupport::ReadFileBytes(path_, &bytes)) return lines;
  // The file may have been trimmed meanwhile: then read it all.
  size_t pos = bytes.size() >= offset_ ? offset_ : 0;
  char tag[32];
  // The pid is padded to four digits, so 12 is searched as "p:0012", while 12345 appears in full.
  std::snprintf(tag, sizeof(tag), " p:%04lu t:", pid);
  while (pos < bytes.size()) {
    size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(pos, end - pos);
    pos = end + 2;
    size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    // Skips the number after "t:" and the blank behind it: " p:0012 t:0034 IsRebootAfterRequest"
    // gives "IsRebootAfterRequest". A tab before the text is kept, and Messages relies on it.
    size_t text = line.find(' ', at + std::string(tag).size());
    if (text == std::string::npos) continue;
    lines.push_back(line.substr(text + 1));
  }
  return lines;
}

std::vector<std::string> TraceCapture::Messages(DWORD pid) const {
  std::vector<std::string> out;
  for (const std::string& line : Lines(pid))
    if (!line.empty() && line[0] == '\t') out.push_back(line.substr(1));
  return out;
}

bool TraceCapture::HasMessage(DWORD pid, const std::string& text) const {
  auto m = Messages(pid);
  return std::find(m.begin(), m.end(), text) != m.end();
}

// The probe gets a directory of its own, where a test can put a hotfix.xml or further copies
// beside it.
ProbeDir::ProbeDir() : dir_("session") {
  CopyFileA(testsupport::BinPath("session_probe.exe").c_str(), ProbePath().c_str(), FALSE);
}

// A copy under another name runs with that image name, which matters to code that recognises a
// process by its image.
bool ProbeDir::AddCopy(const std::string& name) const {
  return CopyFileA(testsupport::BinPath("session_probe.exe").c_str(), File(name).c_str(), FALSE) !=
         0;
}

// An empty version or id leaves out its whole element, which gives a description that lacks it.
bool ProbeDir::WriteDescription(const std::string& version, const std::string& id) const {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n  <hotfix>\r\n";
  if (!version.empty()) xml += "    <Version>" + version + "</Version>\r\n";
  if (!id.empty()) xml += "    <Id>" + id + "</Id>\r\n";
  xml += "    <content></content>\r\n  </hotfix>\r\n</setup>\r\n";
  return testsupport::WriteFileBytes(File("hotfix.xml"), xml);
}

testsupport::ProcessResult ProbeDir::Run(const std::string& args, const std::string& exe) const {
  const std::string program = File(exe.empty() ? "session_probe.exe" : exe);
  testsupport::RunOptions options;
  options.currentDirectory = Path();
  return testsupport::RunProcess(testsupport::Quote(program) + " " + args, options);
}

// Returns the text after "key=" from the line numbered occurrence, counted from 0 among the lines
// that have the key, or an empty text. From "open=1 created=0", the key "created" gives "0".
std::string Field(const std::string& output, const std::string& key, int occurrence) {
  const std::string tag = key + "=";
  std::istringstream in(output);
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = line.find(tag);
    // The key must start the line or follow a blank, so that it does not match the end of a longer
    // name.
    if (at != 0 && (at == std::string::npos || line[at - 1] != ' ')) continue;
    if (seen++ != occurrence) continue;
    std::string rest = line.substr(at + tag.size());
    // "self" and "kro" carry several numbers; the other fields end at a blank.
    if (key != "self" && key != "kro") rest = rest.substr(0, rest.find(' '));
    return rest;
  }
  return "";
}

// Conversion stops at the blank after the pid, so the date and time behind it are ignored. A
// missing line gives 0.
DWORD SelfPid(const std::string& output, int occurrence) {
  return static_cast<DWORD>(std::strtoul(Field(output, "self", occurrence).c_str(), nullptr, 10));
}

::testing::AssertionResult InOrder(const std::vector<std::string>& messages,
                                   const std::vector<std::string>& expected) {
  // The position only moves forward, past each match. Other messages may lie between, so a, x, b
  // satisfies a, b, while b, a does not; a message expected twice must occur twice.
  size_t at = 0;
  for (const std::string& want : expected) {
    while (at < messages.size() && messages[at] != want) ++at;
    if (at == messages.size()) {
      std::string all;
      for (const std::string& m : messages) all += "\n  " + m;
      return ::testing::AssertionFailure() << "missing (in order): " << want << "\nlog:" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace sessiontest
