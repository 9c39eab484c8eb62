/*
 * Runs the controller as a child process and collects what it leaves in the registry and in a
 * trace file that other processes may write to as well. RunLogged notes the length of the trace
 * before the start, waits for the child and then keeps only newer lines with the child's process
 * id. The registry helpers work below HKEY_LOCAL_MACHINE, and the typed getters return an empty
 * optional for a value that is missing or of the wrong type. The guards save a key's values on
 * construction and put them back on destruction, so they must exist before a test changes the key.
 */
#include "harness.h"

#include <shlobj.h>

#include <cstdio>

#include "process.h"
#include "session_test_support.h"

namespace ctltest {

namespace {

// Returns null on every failure, not just for a missing key. The caller owns the handle and must
// close it.
HKEY OpenKey(const std::string& path, REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

HKEY OpenSessionKey(REGSAM access) { return OpenKey(kSessionKey, access); }

// Opens the key if it exists and creates it otherwise, missing parents included, which is why the
// setters work before any session was created.
HKEY CreateKey(const std::string& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

bool SetRawIn(const std::string& path, const std::string& name, DWORD type, const void* data, DWORD size) {
  HKEY key = CreateKey(path);
  if (!key) return false;
  // The result is kept so that the key is closed on both outcomes. The size counts bytes, and for
  // strings it has to include the terminating NUL.
  const LONG rc = RegSetValueExA(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

bool SetRaw(const std::string& name, DWORD type, const void* data, DWORD size) {
  return SetRawIn(kSessionKey, name, type, data, size);
}

// Asks for the size first and then reads into a buffer of that size. Type and data are meaningful
// only when this returns true; a value that grew between the two calls makes the second one fail.
bool QueryRaw(const std::string& name, DWORD& type, std::string& data) {
  HKEY key = OpenSessionKey(KEY_READ);
  if (!key) return false;
  DWORD size = 0;
  LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    data.assign(size, '\0');
    rc = RegQueryValueExA(key, name.c_str(), nullptr, &type,
                          reinterpret_cast<BYTE*>(data.data()), &size);
    data.resize(size);
  }
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// "yyyy/mm/dd hh:mm:ss.mmm p:pppp t:tttt text"
bool ParseTraceLine(const std::string& line, TraceLine& out) {
  // A line ending in " p:12 t:7 " plus a tab and "main" gives pid 12, message true and text
  // "main"; without the tab, message is false. Lines of another shape, such as the continuation of
  // a multi-line text, are rejected, and out is filled only on success.
  const size_t p = line.find(" p:");
  if (p == std::string::npos) return false;
  size_t i = p + 3;
  DWORD pid = 0;
  // The cast matters because isdigit is undefined for negative char values, which bytes above 127
  // can be.
  if (i >= line.size() || !isdigit(static_cast<unsigned char>(line[i]))) return false;
  while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) pid = pid * 10 + (line[i++] - '0');
  if (line.compare(i, 3, " t:") != 0) return false;
  i += 3;
  while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
  if (i >= line.size() || line[i] != ' ') return false;
  ++i;
  out.pid = pid;
  out.message = i < line.size() && line[i] == '\t';
  out.text = line.substr(out.message ? i + 1 : i);
  return true;
}

}  // namespace

bool SetDword(const std::string& name, DWORD value) {
  return SetRaw(name, REG_DWORD, &value, sizeof(value));
}

bool SetString(const std::string& name, const std::string& value) {
  return SetRaw(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

// Stores exactly the bytes given and adds no terminator, so tests can write values whose type and
// content do not fit together.
bool SetValue(const std::string& name, DWORD type, const std::string& bytes) {
  return SetRaw(name, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

bool SetStringIn(const std::string& path, const std::string& name, const std::string& value) {
  return SetRawIn(path, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

bool DeleteValue(const std::string& name) {
  HKEY key = OpenSessionKey(KEY_ALL_ACCESS);
  // The aim is that the value is gone, so a key that does not open counts as success, as does a
  // missing value below.
  if (!key) return true;
  const LONG rc = RegDeleteValueA(key, name.c_str());
  RegCloseKey(key);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

std::optional<DWORD> GetDword(const std::string& name) {
  DWORD type = 0;
  std::string data;
  // Accepts only a REG_DWORD of exactly four bytes, so a REG_BINARY of the same size is not
  // mistaken for a number.
  if (!QueryRaw(name, type, data) || type != REG_DWORD || data.size() != 4) return std::nullopt;
  DWORD value = 0;
  memcpy(&value, data.data(), 4);
  return value;
}

std::optional<std::string> GetString(const std::string& name) {
  DWORD type = 0;
  std::string data;
  if (!QueryRaw(name, type, data) || type != REG_SZ) return std::nullopt;
  // Registry strings may be stored with or without a terminator, so the text is cut at the first
  // NUL if there is one.
  const size_t nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  return data;
}

std::optional<DWORD> GetType(const std::string& name) {
  DWORD type = 0;
  std::string data;
  if (!QueryRaw(name, type, data)) return std::nullopt;
  return type;
}

std::string Item(int index) { return "sn" + std::to_string(index); }

void ClearItems() {
  // Covers sn0 to sn9. Missing items are no error, so this also works on a fresh session.
  for (int i = 0; i < 10; ++i) DeleteValue(Item(i));
  DeleteValue("snl0");
}

std::vector<RegValue> ReadSessionKey(bool* keyExists) { return ReadKey(kSessionKey, keyExists); }

// Both a missing key and an empty one give an empty vector; keyExists tells them apart.
std::vector<RegValue> ReadKey(const std::string& path, bool* keyExists) {
  std::vector<RegValue> values;
  HKEY key = OpenKey(path, KEY_READ);
  if (keyExists) *keyExists = key != nullptr;
  if (!key) return values;
  for (DWORD index = 0;; ++index) {
    char name[16384];
    // Both lengths are in-out arguments that the call overwrites, so they are set afresh for each
    // value. On return nameLen does not count the NUL.
    DWORD nameLen = sizeof(name);
    DWORD type = 0;
    BYTE data[65536];
    DWORD dataLen = sizeof(data);
    // Ends at the first error of any kind, normally the one for no more values. Values must not be
    // deleted during this loop, as the indexes would shift.
    if (RegEnumValueA(key, index, name, &nameLen, nullptr, &type, data, &dataLen) != ERROR_SUCCESS) break;
    values.push_back({std::string(name, nameLen), type,
                      std::string(reinterpret_cast<char*>(data), dataLen)});
  }
  RegCloseKey(key);
  return values;
}

RegistryKeyGuard::RegistryKeyGuard(std::string path) : path_(std::move(path)) {
  values_ = ReadKey(path_, &existed_);
}

// A key that was absent at the start is deleted again. Otherwise the present values are removed
// first, so that ones added by the test do not survive, and the saved ones are then written back.
// ReadKey has returned its full list before the first deletion. Subkeys are not saved.
RegistryKeyGuard::~RegistryKeyGuard() {
  if (!existed_) {
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, path_.c_str());
    return;
  }
  if (HKEY key = OpenKey(path_, KEY_ALL_ACCESS)) {
    for (const RegValue& v : ReadKey(path_)) RegDeleteValueA(key, v.name.c_str());
    RegCloseKey(key);
  }
  for (const RegValue& v : values_)
    SetRawIn(path_, v.name, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
}

// The base constructor has already taken the snapshot when the key is deleted here; the other
// order would lose the user's values. A held session mutex is reported as a test failure but does
// not stop the constructor.
SessionKeyGuard::SessionKeyGuard() : RegistryKeyGuard(kSessionKey) {
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSessionKey);
  const std::string holder = sessiontest::SessionMutexHolder();
  if (!holder.empty()) ADD_FAILURE() << holder;
}

std::string TraceLogPath() {
  char folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathA(nullptr, CSIDL_WINDOWS, nullptr, 0, folder))) return "c:\\temp\\patchwarden.log";
  std::string path = folder;
  if (path.empty() || path.back() != '\\') path += '\\';
  return path + "patchwarden.log";
}

// A missing file counts as length 0, so a run that creates the trace is read from its beginning.
size_t TraceLogSize() {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(TraceLogPath().c_str(), GetFileExInfoStandard, &data)) return 0;
  return data.nFileSizeLow;
}

// The bytes of the trace file from `offset` on (all of it when the file is
// shorter, as after a trim at start-up).
static std::string ReadTraceFrom(size_t offset) {
  std::string bytes;
  // Shares reading, writing and deleting, so the open succeeds while a controller still has the
  // file open for writing and does not block others.
  HANDLE h = CreateFileA(TraceLogPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return bytes;
  const DWORD size = GetFileSize(h, nullptr);
  // If the mark was 5000 and the file now has 1200 bytes, it was trimmed and reading starts at 0.
  // Older lines may then come along, and the process id filter in TraceLinesSince has to drop
  // them.
  if (size == INVALID_FILE_SIZE || offset > size) offset = 0;
  SetFilePointer(h, static_cast<LONG>(offset), nullptr, FILE_BEGIN);
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof(buffer), &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(h);
  return bytes;
}

// A pid of 0 accepts the lines of every process. A last line without CRLF is still parsed, because
// its end is set to the end of the data.
std::vector<TraceLine> TraceLinesSince(size_t offset, DWORD pid) {
  std::vector<TraceLine> lines;
  const std::string bytes = ReadTraceFrom(offset);
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find("\r\n", pos);
    if (end == std::string::npos) end = bytes.size();
    TraceLine line;
    if (ParseTraceLine(bytes.substr(pos, end - pos), line) && (pid == 0 || line.pid == pid))
      lines.push_back(line);
    pos = end + 2;
  }
  return lines;
}

// Version, Id and DebugLevel are left out when empty, while content is always written. The entries
// follow the hotfix element as raw XML, and nothing is escaped, so callers must pass text that is
// valid in XML.
std::string Description(const std::string& version, const std::string& id,
                        const std::string& debugLevel, const std::string& entries,
                        const std::string& content) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n<hotfix>\r\n";
  text += "<content>" + content + "</content>\r\n";
  if (!version.empty()) text += "<Version>" + version + "</Version>\r\n";
  if (!id.empty()) text += "<Id>" + id + "</Id>\r\n";
  if (!debugLevel.empty()) text += "<DebugLevel>" + debugLevel + "</DebugLevel>\r\n";
  text += "</hotfix>\r\n" + entries + "</setup>\r\n";
  return text;
}

// The probe is copied as levelprobe.exe next to the controller, so both have the same description
// beside them. Failures are added without aborting, since GoogleTest's ASSERT macros cannot be
// used in a constructor.
ControllerFolder::ControllerFolder(const std::string& description) : dir_("ctl") {
  for (const auto& [from, to] : {std::pair<const char*, const char*>{"patchwarden.exe", "patchwarden.exe"},
                                  {"kroagent.exe", "kroagent.exe"},
                                  {"controller_level_probe.exe", "levelprobe.exe"}}) {
    if (!CopyFileA(testsupport::BinPath(from).c_str(), dir_.File(to).c_str(), FALSE))
      ADD_FAILURE() << "cannot copy " << from << ": error " << GetLastError();
  }
  WriteDescription(description);
}

void ControllerFolder::WriteDescription(const std::string& text) const {
  if (!testsupport::WriteFileBytes(DescriptionPath(), text)) ADD_FAILURE() << "cannot write hotfix.xml";
}

bool RunResult::HasLine(const std::string& text) const {
  for (const TraceLine& l : lines)
    if (l.text == text) return true;
  return false;
}

bool RunResult::HasMessage(const std::string& text) const {
  for (const std::string& m : messages)
    if (m == text) return true;
  return false;
}

RunResult RunLogged(const std::string& commandLine, DWORD timeoutMs) {
  RunResult run;
  // Must be taken before the start, or the child's first lines could fall before the mark. The
  // trace is read only after the wait, when the child has written what it will.
  const size_t mark = TraceLogSize();
  testsupport::Child child;
  if (!child.Start(commandLine)) return run;
  run.pid = child.Pid();
  const testsupport::ProcessResult result = child.Wait(timeoutMs);
  run.started = result.started;
  run.timedOut = result.timedOut;
  run.exitCode = result.exitCode;
  run.output = result.output;
  run.lines = TraceLinesSince(mark, run.pid);
  // Texts holds every line and messages only the tab-marked ones, both in trace order.
  for (const TraceLine& l : run.lines) {
    if (l.message) run.messages.push_back(l.text);
    run.texts.push_back(l.text);
  }
  return run;
}

::testing::AssertionResult InOrder(const std::vector<std::string>& actual,
                                   const std::vector<std::string>& expected) {
  // Matches expected as a subsequence: a, b, c satisfies a, c, but c, a does not and reports "c"
  // missing after 1 expected line.
  size_t next = 0;
  for (const std::string& line : actual)
    if (next < expected.size() && line == expected[next]) ++next;
  if (next == expected.size()) return ::testing::AssertionSuccess();
  std::string text = "missing \"" + expected[next] + "\" (after " + std::to_string(next) +
                     " expected lines) in:\n";
  for (const std::string& line : actual) text += "  " + line + "\n";
  return ::testing::AssertionFailure() << text;
}

// The id stored by CreateSession must be that of this test process, which started the controller.
// The items are cleared last, so each test starts with none. A failed ASSERT leaves only this
// function, not the calling test.
void OwnSession(const ControllerFolder& folder) {
  const RunResult run = RunLogged(testsupport::Quote(folder.Controller()) + " CreateSession");
  ASSERT_TRUE(run.started);
  ASSERT_EQ(GetDword("id"), std::optional<DWORD>(GetCurrentProcessId()))
      << "the session does not belong to the test process; trace:\n"
      << ::testing::PrintToString(run.messages);
  ClearItems();
}

// Makes failed comparisons show exit codes in hexadecimal: 1 becomes "0x00000001", ten characters
// that fit the buffer.
std::string Hex(DWORD value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(value));
  return text;
}

}  // namespace ctltest
