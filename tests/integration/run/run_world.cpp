/*
 * Builds the isolated setup that the multi-fix tests run in and gives them the means to read its
 * results. The constructor lays out folders and binaries, points child processes at a pipe of its
 * own through environment variables, and empties two registry keys whose values were saved first;
 * destruction puts these back. In between, a test writes a description and a policy store, starts
 * the agent, runs the controller as a child process, and reads session values, policy, trace and
 * launcher log. Registry and environment are shared state, so two worlds alive at once would
 * overwrite each other's settings.
 */
#include "run_world.h"

#include "base/sha256.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace runtest {

namespace {

// Yields null for any failure, so callers treat a key they cannot open like an absent one. No view
// flag is passed, so the registry view follows the bitness of the test process. The caller closes
// the handle.
HKEY OpenKey(const std::string& path, REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

// Closes the handle on every return path. Make one per opened key and do not copy it, since each
// copy would close the same handle.
struct KeyCloser {
  HKEY key;
  ~KeyCloser() {
    if (key) RegCloseKey(key);
  }
};

// Works character by character, so the ampersand of an inserted entity is not escaped again: "a<b"
// becomes "a&lt;b". Quotes stay as they are, so the result suits element text but not attribute
// values.
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

// An empty value removes the variable. Together with EnvVar, which returns an empty string for an
// unset one, this restores a variable that was not there before.
void SetEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
}

}  // namespace

std::string EnvVar(const char* name) {
  char buf[2048];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  // When the buffer is too small the call returns the size it needs, not a length, so such a value
  // must not be read from the buffer.
  if (n == 0 || n >= sizeof buf) return {};
  return std::string(buf, n);
}

bool CopyInto(const std::string& file, const std::string& folder) {
  size_t slash = file.find_last_of('\\');
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  // FALSE lets the copy replace a file of the same name already in the folder.
  return CopyFileA(file.c_str(), (folder + "\\" + name).c_str(), FALSE) != 0;
}

// ---- registry ----------------------------------------------------------------

SavedRegistryKey::SavedRegistryKey(const std::string& path) : path_(path) {
  HKEY key = OpenKey(path, KEY_READ);
  if (!key) return;
  KeyCloser closer{key};
  existed_ = true;
  for (DWORD i = 0;; ++i) {
    char name[16384];
    // The call overwrites both sizes with the lengths it found, so they must be reset to the full
    // buffer for each value.
    DWORD nameLength = sizeof name;
    DWORD type = 0;
    BYTE data[65536];
    DWORD size = sizeof data;
    if (RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS)
      break;
    // The data is kept as raw bytes, with any terminator it has, so the destructor can write it
    // back unchanged whatever its type.
    values_.push_back({std::string(name, nameLength), type,
                       std::string(reinterpret_cast<char*>(data), size)});
  }
}

void SavedRegistryKey::Clear() const {
  HKEY key = OpenKey(path_, KEY_ALL_ACCESS);
  if (!key) return;
  KeyCloser closer{key};
  // Index 0 is read each time because a deletion moves the remaining values down; a rising index
  // would skip every second one.
  for (;;) {
    char name[16384];
    DWORD nameLength = sizeof name;
    if (RegEnumValueA(key, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    // Without this exit, a value that cannot be deleted would be found at index 0 again and again.
    if (RegDeleteValueA(key, name) != ERROR_SUCCESS) break;
  }
}

// Clearing first removes the values a test added, which writing back the saved ones alone would
// leave behind.
SavedRegistryKey::~SavedRegistryKey() {
  Clear();
  if (!existed_) {
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, path_.c_str());
    return;
  }
  for (const Value& v : values_) RegSetRaw(path_, v.name, v.type, v.data);
}

bool RegGetDword(const std::string& keyPath, const std::string& name, DWORD& value) {
  HKEY key = OpenKey(keyPath, KEY_READ);
  if (!key) return false;
  KeyCloser closer{key};
  DWORD type = 0;
  DWORD size = sizeof value;
  // The type must match too: a value of another type gives false, and the caller must then not use
  // the output.
  return RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                          &size) == ERROR_SUCCESS &&
         type == REG_DWORD;
}

bool RegGetString(const std::string& keyPath, const std::string& name, std::string& value) {
  HKEY key = OpenKey(keyPath, KEY_READ);
  if (!key) return false;
  KeyCloser closer{key};
  DWORD type = 0;
  char data[4096];
  DWORD size = sizeof data;
  if (RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  // The stored size counts a terminator if there is one, so trailing zeros are cut: the five bytes
  // of "0, 1" with its terminator give four characters. On failure the output stays untouched, so
  // a caller can preset a default.
  value.assign(data, size);
  while (!value.empty() && value.back() == '\0') value.pop_back();
  return true;
}

bool RegValueExists(const std::string& keyPath, const std::string& name) {
  HKEY key = OpenKey(keyPath, KEY_READ);
  if (!key) return false;
  KeyCloser closer{key};
  return RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// Creates the key when it is missing and writes the bytes exactly as given. For REG_SZ the caller
// therefore has to include the terminating zero in the data.
bool RegSetRaw(const std::string& keyPath, const std::string& name, DWORD type,
               const std::string& data) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return false;
  KeyCloser closer{key};
  return RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
}

bool RegSetDword(const std::string& keyPath, const std::string& name, DWORD value) {
  return RegSetRaw(keyPath, name, REG_DWORD,
                   std::string(reinterpret_cast<const char*>(&value), sizeof value));
}

bool RegDeleteValueOf(const std::string& keyPath, const std::string& name) {
  HKEY key = OpenKey(keyPath, KEY_ALL_ACCESS);
  if (!key) return true;
  KeyCloser closer{key};
  LONG rc = RegDeleteValueA(key, name.c_str());
  // A value that was not there counts as deleted, since the caller only needs it gone.
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

// ---- trace -------------------------------------------------------------------

std::string TraceTail::Path() {
  char folder[MAX_PATH] = {};
  GetWindowsDirectoryA(folder, MAX_PATH);
  std::string path = folder;
  // The Windows folder ends in a backslash only when it is a drive root, so the separator is added
  // just when needed.
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path + "patchwarden.log";
}

TraceTail::TraceTail() { Mark(); }

// Remembers the current size of the trace file as the start of new text. A file that does not
// exist yet gives 0, so everything written to it later counts as new.
void TraceTail::Mark() {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExA(Path().c_str(), GetFileExInfoStandard, &data))
    offset_ = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  else
    offset_ = 0;
}

std::string TraceTail::Text() const {
  std::string bytes;
  if (!testsupport::ReadFileBytes(Path(), &bytes)) return {};
  if (bytes.size() < offset_) return bytes;  // trimmed meanwhile
  // With a mark at 500 and a file of 620 bytes this returns the last 120. The mark stays where it
  // is, so a later call returns the same text plus what was added.
  return bytes.substr(static_cast<size_t>(offset_));
}

// ---- the world -----------------------------------------------------------------

namespace {

// The unpack folders ("hotfix-...") in the temporary folder this process
// and its children see.
std::vector<std::string> UnpackFoldersInTemp() {
  char temp[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathA(sizeof temp, temp);
  std::vector<std::string> folders;
  if (n == 0 || n >= sizeof temp) return folders;
  WIN32_FIND_DATAA found{};
  HANDLE find = FindFirstFileA((std::string(temp, n) + "hotfix-*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return folders;
  do {
    // The search yields bare names, so the temporary folder is put in front to make paths that can
    // be compared and removed.
    folders.push_back(std::string(temp, n) + found.cFileName);
  } while (FindNextFileA(find, &found));
  FindClose(find);
  return folders;
}

}  // namespace

// The initializers save both registry keys and list the existing unpack folders before the body
// changes anything or a run can add to them.
RunWorld::RunWorld(const std::string& tag, const std::string& launcherFolder)
    : scratch_(tag), savedSession_(kSessionKey), savedAgent_(kAgentKey),
      unpackFoldersBefore_(UnpackFoldersInTemp()) {
  static std::atomic<int> counter{0};
  controllerFolder_ = Root() + "\\ctl";
  CreateDirectoryA(controllerFolder_.c_str(), nullptr);
  for (const char* file : {"patchwarden.exe", "KAVO32.dll", "ZORTAPI.dll"})
    CopyInto(testsupport::BinPath(file), controllerFolder_);
  // A folder passed in by the caller becomes the world's own: if it lies outside Root(), the
  // destructor deletes it with its content.
  launcherFolder_ = launcherFolder.empty() ? Root() + "\\agent" : launcherFolder;
  CreateDirectoryA(launcherFolder_.c_str(), nullptr);
  CopyInto(testsupport::BinPath("kitrun.exe"), launcherFolder_);
  CreateDirectoryA((Root() + "\\kits").c_str(), nullptr);

  // The process id separates parallel test processes and the counter separates worlds within one
  // process, as in "pwrun-4321-0" and then "pwrun-4321-1".
  pipe_ = "pwrun-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
  store_ = Root() + "\\store.xml";
  // The old values must be read before the two variables are replaced below.
  oldKavoPipe_ = EnvVar("KAVO_PIPE");
  oldKitrunAgent_ = EnvVar("KITRUN_AGENT");
  SetEnv("KAVO_PIPE", pipe_);
  SetEnv("KITRUN_AGENT", testsupport::BinPath("kavoagent.exe"));

  savedSession_.Clear();
  savedAgent_.Clear();
  // Written after the clearing, which would otherwise remove it. The zero is added by hand because
  // RegSetRaw adds none.
  RegSetRaw(kAgentKey, "InstallationDirectory", REG_SZ, launcherFolder_ + std::string(1, '\0'));
}

// Unpack folders are looked up through the current TMP, so a test that changes TMP must restore it
// first; otherwise folders elsewhere would look new and be deleted. The registry keys are restored
// after this body, when their members are destroyed.
RunWorld::~RunWorld() {
  // An installation that asked for a reboot leaves its unpack folder for a
  // later step; the world's runs end here, so it goes with the world.
  for (const std::string& folder : UnpackFoldersInTemp())
    if (std::find(unpackFoldersBefore_.begin(), unpackFoldersBefore_.end(), folder) ==
        unpackFoldersBefore_.end())
      testsupport::RemoveTree(folder);
  StopAgent();
  SetEnv("KAVO_PIPE", oldKavoPipe_);
  SetEnv("KITRUN_AGENT", oldKitrunAgent_);
  if (launcherFolder_.rfind(Root(), 0) != 0) testsupport::RemoveTree(launcherFolder_);
}

// Each fix becomes an entry named after its index, and the content element lists these names, as
// in "HF0, HF1". The archives are written along the way, except for fixes that bring their own
// file path.
void RunWorld::WriteDescription(const std::vector<Fix>& fixes, const std::string& id,
                                const std::string& version) {
  std::string content;
  std::string entries;
  for (const Fix& f : fixes) {
    std::string name = "HF" + std::to_string(f.index);
    content += (content.empty() ? "" : ", ") + name;
    std::string path = f.filePath;
    if (path.empty()) {
      path = Root() + "\\kits\\" + f.id + ".kit";
      // A copy is filled in, so the caller's fix stays as it was and an id or OID set on the
      // archive itself wins.
      KitArchive kit = f.kit;
      if (kit.id.empty()) kit.id = f.id;
      if (kit.oid.empty()) kit.oid = f.oid;
      testsupport::WriteFileBytes(path, FormatKitArchive(kit));
    }
    entries += "  <" + name + ">\n";
    entries += "    <Index>" + std::to_string(f.index) + "</Index>\n";
    entries += "    <Id>" + XmlEscape(f.id) + "</Id>\n";
    std::string hash = f.hash.empty() ? std::to_string(1000 + f.index) : f.hash;
    // The hash is taken from the file on disk, so this must come after the archive is written
    // above. Without a hash, index 4 would get "1004".
    if (f.hash == "sha256") {
      Sha256Digest digest{};
      DWORD error = 0;
      hash = HashFile(path, digest, error) ? FormatVerifiedHash(digest) : "unreadable";
    }
    entries += "    <Hash>" + XmlEscape(hash) + "</Hash>\n";
    entries += "    <OID>" + XmlEscape(f.oid) + "</OID>\n";
    entries += "    <VerMin>" + XmlEscape(f.verMin) + "</VerMin>\n";
    entries += "    <VerMax>" + XmlEscape(f.verMax) + "</VerMax>\n";
    entries += "    <Reboot>" + std::to_string(f.reboot) + "</Reboot>\n";
    entries += "    <FilePath>" + XmlEscape(path) + "</FilePath>\n";
    entries += "  </" + name + ">\n";
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<setup>\n  <hotfix>\n";
  xml += "    <content>" + content + "</content>\n";
  xml += "    <Version>" + XmlEscape(version) + "</Version>\n";
  xml += "    <Id>" + XmlEscape(id) + "</Id>\n";
  xml += "    <DebugLevel>0</DebugLevel>\n  </hotfix>\n";
  xml += entries + "</setup>\n";
  testsupport::WriteFileBytes(controllerFolder_ + "\\hotfix.xml", xml);
}

// The agent's own version is written even for an empty product list, because AgentRunning asks for
// exactly that variable.
void RunWorld::WriteStore(const std::vector<Product>& products) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<policy>\n";
  xml += "  <var oid=\"" + std::string(kAgentVersionOid) + "\" type=\"string\">" + kAgentVersion +
         "</var>\n";
  for (const Product& p : products) {
    if (!p.version.empty())
      xml += "  <var oid=\"" + p.oid + ".2.1\" type=\"string\">" + XmlEscape(p.version) +
             "</var>\n";
    // No table and an empty table are different cases: without one the installed hotfixes cannot
    // be determined, with an empty one none is installed.
    if (!p.hasTable) continue;
    xml += "  <table oid=\"" + p.oid + ".2.9.10\">\n";
    xml += "    <column name=\"Name\" type=\"string\"/>\n";
    xml += "    <column name=\"Id\" type=\"string\"/>\n";
    for (const std::string& id : p.installed)
      xml += "    <row><cell>" + XmlEscape(id) + "</cell><cell>" + XmlEscape(id) + "</cell></row>\n";
    xml += "  </table>\n";
  }
  xml += "</policy>\n";
  testsupport::WriteFileBytes(store_, xml);
}

bool RunWorld::AgentRunning() {
  return GetPolicy(kAgentVersionOid).exitCode == 0;
}

// Stops an agent this world already runs, then waits until the new one answers a policy query,
// since a started process may not serve its pipe yet.
bool RunWorld::StartAgent() {
  StopAgent();
  // The agent obeys a stop only with the token it was started with; /Stop takes it from this environment.
  if (!GetEnvironmentVariableA("KAVO_STOP_TOKEN", nullptr, 0))
    SetEnvironmentVariableA("KAVO_STOP_TOKEN", ("pw-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                std::to_string(GetTickCount()) + "-" + std::to_string(rand()))
                                                   .c_str());
  agent_ = std::make_unique<testsupport::Child>();
  if (!agent_->Start(testsupport::Quote(testsupport::BinPath("kavoagent.exe")) + " " +
                     testsupport::Quote("/Store:" + store_) + " /Pipe:" + pipe_ + " " +
                     testsupport::Quote("/Log:" + Root() + "\\kavoagent.log"))) {
    // Dropping the child makes a later StopAgent do nothing.
    agent_.reset();
    return false;
  }
  // Up to 100 probes with 100 ms between them give about ten seconds, plus the time of the probes.
  // If none succeeds, the child is kept so that StopAgent can still end it.
  for (int i = 0; i < 100; ++i) {
    if (AgentRunning()) return true;
    Sleep(100);
  }
  return false;
}

// Does nothing without an agent, so it can be called repeatedly. It asks for a stop over the pipe,
// waits ten seconds, and kills the process only if it is still running then.
void RunWorld::StopAgent() {
  if (!agent_) return;
  testsupport::RunProcess(testsupport::Quote(testsupport::BinPath("kavoagent.exe")) +
                          " /Pipe:" + pipe_ + " /Stop");
  testsupport::ProcessResult r = agent_->Wait(10000);
  if (r.timedOut) agent_->Kill();
  agent_.reset();
}

std::string RunWorld::KroCommand(const std::string& args) const {
  return testsupport::Quote(testsupport::BinPath("kroagent.exe")) + " " +
         testsupport::Quote("/Controller:" + Controller()) + (args.empty() ? "" : " " + args);
}

testsupport::ProcessResult RunWorld::RunKro(const std::string& args, DWORD timeoutMs) const {
  testsupport::RunOptions options;
  options.timeoutMs = timeoutMs;
  return testsupport::RunProcess(KroCommand(args), options);
}

testsupport::ProcessResult RunWorld::RunMode(const std::string& mode) const {
  return testsupport::RunProcess(testsupport::Quote(Controller()) + " " + mode);
}

testsupport::ProcessResult RunWorld::GetPolicy(const std::string& oid) const {
  return testsupport::RunProcess(testsupport::Quote(testsupport::BinPath("kavoagent.exe")) +
                                 " /Pipe:" + pipe_ + " /Get:" + oid);
}

bool RunWorld::Item(int index, DWORD& value) const {
  // The index is part of the value name: item 2 is read from "sn2".
  return RegGetDword(kSessionKey, "sn" + std::to_string(index), value);
}

bool RunWorld::HasItem(int index) const {
  DWORD value = 0;
  return Item(index, value);
}

bool RunWorld::ProcessedList(std::string& text) const {
  return RegGetString(kSessionKey, "snl0", text);
}

std::string RunWorld::KitrunLog() const {
  std::string bytes;
  // The result is ignored on purpose: while the launcher has written no log the text stays empty,
  // which tests use to check that it never ran.
  testsupport::ReadFileBytes(launcherFolder_ + "\\kitrun.log", &bytes);
  return bytes;
}

}  // namespace runtest
