#include "base/utils.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/handles.h"
#include "base/system_api.h"
#include "base/tracelog.h"

// ---- processes -------------------------------------------------------------

namespace {

// The part of PROCESS_BASIC_INFORMATION that is read here.
struct BasicProcessInformation {
  // The system fills this structure by offset, so the members nobody reads must stay to keep the
  // others in place; with padding it is 24 bytes in a 32-bit build and 48 in a 64-bit one.
  LONG exitStatus;
  void* pebBaseAddress;
  ULONG_PTR affinityMask;
  LONG basePriority;
  ULONG_PTR uniqueProcessId;
  ULONG_PTR inheritedFromUniqueProcessId;
};

// PROCESS_QUERY_LIMITED_INFORMATION, which Vista brought (the XP headers lack it).
constexpr DWORD kQueryLimitedInformation = 0x1000;

// The process for querying, or null. A handle of a process that has exited
// still answers queries: such a process counts as gone, as it is for a
// snapshot. `gone` tells that (or that no process has the id) from a process
// that only refused to be opened.
unique_handle OpenLiveProcess(DWORD pid, bool& gone) {
  // Callers must look at `gone` before the handle: null with `gone` false means the process may
  // well be running, and a snapshot can still answer for it.
  gone = false;
  // The limited right is granted for more processes than the full one, but older systems do not
  // know it; the presence of the Vista function decides which to ask for. SYNCHRONIZE is needed
  // for the wait below.
  const DWORD query = ProcessQuerySlots().queryFullProcessImageName ? kQueryLimitedInformation
                                                                    : PROCESS_QUERY_INFORMATION;
  unique_handle process(OpenProcess(query | SYNCHRONIZE, FALSE, pid));
  if (!process) {
    // OpenProcess gives this error for an id that no process has; a refusal gives another one,
    // such as ERROR_ACCESS_DENIED.
    gone = GetLastError() == ERROR_INVALID_PARAMETER;
    return process;
  }
  // A process object becomes signalled when the process ends, so a wait of zero milliseconds times
  // out only while it still runs.
  if (WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) {
    gone = true;
    process.reset();
  }
  return process;
}

// Leaves `parent` as the caller set it when the id is not in the list and still returns true;
// GetParentProcessId sets it to 0 first, which gives the "gone" answer.
bool ParentFromSnapshot(DWORD pid, DWORD& parent) {
  unique_hfile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  PROCESSENTRY32 entry;
  // Process32First fails unless the size is filled in beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32First(snapshot.get(), &entry); more;
       more = Process32Next(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  return true;
}

bool ModulePathFromSnapshot(DWORD pid, std::string& path) {
  unique_hfile snapshot;
  // The snapshot fails with ERROR_BAD_LENGTH while the process's module list is
  // changing (a process that is still starting up); taking it again succeeds.
  for (int attempt = 0; attempt < 5; ++attempt) {
    snapshot.reset(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid));
    if (snapshot || GetLastError() != ERROR_BAD_LENGTH) break;
  }
  if (!snapshot) return false;
  MODULEENTRY32 entry;
  entry.dwSize = sizeof(entry);
  // The first module of a process's list is its executable, so no search is needed.
  if (!Module32First(snapshot.get(), &entry)) return false;
  entry.szExePath[sizeof(entry.szExePath) - 1] = '\0';
  path = ToLower(entry.szExePath);
  return true;
}

// The queries as this system answers them. The image-name query came with
// Windows 6.0, and is taken only where the system reports 6.0 or later: Wine
// has it whatever version it reports, and a system that reports 5.x is to
// take the module snapshot as XP and Server 2003 do. The way taken is traced
// once, with the version it was chosen by (0.0 when the system does not tell).
ProcessQueryFunctions ProcessQueriesOfThisSystem() {
  OSVERSIONINFOA os{};
  os.dwOSVersionInfoSize = sizeof(os);  // the 148-byte record
  if (!GetVersionExA(&os)) os.dwMajorVersion = os.dwMinorVersion = 0;
  ProcessQueryFunctions system = {
      SystemFunction<ProcessQueryFunctions::NtQueryInformationProcessFn>(
          "ntdll.dll", "NtQueryInformationProcess"),
      os.dwMajorVersion >= 6 ? SystemFunction<ProcessQueryFunctions::QueryFullProcessImageNameFn>(
                                   "kernel32.dll", "QueryFullProcessImageNameA")
                             : nullptr,
  };
  LogMessage("process queries: %s, system %lu.%lu",
             system.queryFullProcessImageName ? "image name" : "module snapshot",
             os.dwMajorVersion, os.dwMinorVersion);
  return system;
}

}  // namespace

ProcessQueryFunctions& ProcessQuerySlots() {
  static ProcessQueryFunctions slots = ProcessQueriesOfThisSystem();
  return slots;
}

bool GetParentProcessId(DWORD pid, DWORD& parent) {
  parent = 0;
  const ProcessQueryFunctions& system = ProcessQuerySlots();
  // Id 0 is no process of its own (the idle process, parent 0).
  if (pid == 0) return true;
  if (!system.ntQueryInformationProcess) return ParentFromSnapshot(pid, parent);
  bool gone = false;
  unique_handle process = OpenLiveProcess(pid, gone);
  if (gone) return true;
  BasicProcessInformation info{};
  ULONG length = 0;
  // The result is an NTSTATUS, where negative values are failures. An empty handle here means the
  // open was refused, since the gone case has already returned.
  if (!process || system.ntQueryInformationProcess(process.get(), 0 /* ProcessBasicInformation */,
                                                   &info, sizeof(info), &length) < 0)
    return ParentFromSnapshot(pid, parent);
  // This id was recorded when the process was created and is not cleared when the parent exits, so
  // it may name no process, or a later one that was given the same id.
  parent = static_cast<DWORD>(info.inheritedFromUniqueProcessId);
  return true;
}

bool GetProcessModulePath(DWORD pid, std::string& path) {
  // Id 0 names no process with modules of its own (on Windows the idle
  // process), but a module snapshot of id 0 is one of the calling process: the
  // caller's own executable would pass for the module of "process 0".
  if (pid == 0) return false;
  const ProcessQueryFunctions& system = ProcessQuerySlots();
  if (!system.queryFullProcessImageName) return ModulePathFromSnapshot(pid, path);
  bool gone = false;
  unique_handle process = OpenLiveProcess(pid, gone);
  if (gone) return false;
  char image[MAX_PATH];
  // On input the size of the buffer, on success the length without the terminator, which is why
  // the view below is built from it. A path that does not fit makes the call fail and leads to the
  // snapshot.
  DWORD size = MAX_PATH;
  if (!process || !system.queryFullProcessImageName(process.get(), 0, image, &size))
    return ModulePathFromSnapshot(pid, path);
  path = ToLower(std::string_view(image, size));
  return true;
}

bool GetProcessCreationTime(DWORD pid, int32_t& date, int32_t& time) {
  date = 0;
  time = 0;
  // A process that has exited is gone for this query too: its handle would
  // still tell when it was created, and an id stored with that time would
  // pass for a process that still runs.
  bool gone = false;
  unique_handle process = OpenLiveProcess(pid, gone);
  if (!process) return false;
  FILETIME creation, exitTime, kernel, user;
  if (!GetProcessTimes(process.get(), &creation, &exitTime, &kernel, &user)) return false;
  return FileTimeToDateTimeMs(creation, date, time);
}

bool GetLiveIdentity(DWORD pid, ProcessIdentity& identity) {
  int32_t date = 0;
  int32_t time = 0;
  if (!GetProcessCreationTime(pid, date, time)) return false;
  identity = {pid, date, time};
  return true;
}

// ---- clock -----------------------------------------------------------------

int32_t EncodeDate(const SYSTEMTIME& st) { return st.wYear * 10000 + st.wMonth * 100 + st.wDay; }

// The digits read as a clock, 14:05:09 giving 140509, so values can be compared but their
// difference is no duration.
int32_t EncodeTime(const SYSTEMTIME& st) {
  return st.wHour * 10000 + st.wMinute * 100 + st.wSecond;
}

// The largest ordinary value, 23:59:59.999, gives 235959999 and fits in 32 bits.
int32_t EncodeTimeMs(const SYSTEMTIME& st) { return EncodeTime(st) * 1000 + st.wMilliseconds; }

bool FileTimeToDateTimeMs(const FILETIME& ft, int32_t& date, int32_t& timeMs) {
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&ft, &st)) return false;
  date = EncodeDate(st);
  timeMs = EncodeTimeMs(st);
  return true;
}

void GetSystemDateTime(int32_t& date, int32_t& time) {
  SYSTEMTIME st;
  GetSystemTime(&st);
  date = EncodeDate(st);
  time = EncodeTime(st);
}

// ---- numbers ---------------------------------------------------------------

std::string IntToString(int32_t value) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%d", static_cast<int>(value));
  return buf;
}

bool StringToInt(const std::string& text, int32_t& value) {
  value = 0;
  int v = 0;
  // Comparing with 1 covers both failures: 0 when no number starts the text, and EOF when the text
  // is empty or blank.
  if (sscanf(text.c_str(), "%d", &v) != 1) return false;
  value = v;
  return true;
}

bool HexStringToInt(const std::string& text, uint32_t& value) {
  value = 0;
  unsigned int v = 0;
  if (sscanf(ToLower(text).c_str(), "%x", &v) != 1) return false;
  value = v;
  return true;
}

// ---- text ------------------------------------------------------------------

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return prefix.size() <= text.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string Trim(std::string_view text, std::string_view set) {
  if (set.empty()) return std::string(text);
  size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return std::string();
  // Cannot be npos, because a character outside the set was found just above.
  size_t last = text.find_last_not_of(set);
  return std::string(text.substr(first, last - first + 1));
}

bool SplitString(std::string_view text, std::string_view separators, std::string_view trimSet,
                 bool trimCrLf, bool keepOrder, std::vector<std::string>& out) {
  // Emptied before `text` is read, so `text` must not be a view into an element of `out`.
  out.clear();
  if (text.empty()) return true;
  std::string trim(trimSet);
  if (trimCrLf) trim += "\n\r";
  std::string_view rest = text;
  for (;;) {
    size_t pos = separators.empty() ? std::string_view::npos : rest.find_first_of(separators);
    std::string piece = Trim(rest.substr(0, pos), trim);
    if (!piece.empty()) out.push_back(std::move(piece));
    if (pos == std::string_view::npos) break;
    // After a separator at the very end `rest` becomes empty; the next round finds nothing, drops
    // the empty piece and leaves the loop.
    rest = rest.substr(pos + 1);
  }
  if (!keepOrder) {
    // std::unique removes only neighbouring duplicates, so the sort must come first: "b, a,,b"
    // split at "," and trimmed of blanks gives "a", "b".
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return true;
}

std::string JoinStrings(const std::vector<std::string>& list, std::string_view sep1,
                        std::string_view sep2) {
  std::string out;
  for (const std::string& element : list) {
    // Tests the text so far and not the position, so empty elements at the front bring no
    // separator: "", "A", "B" with "," gives "A,B".
    if (!out.empty()) {
      if (!sep1.empty()) out += sep1.front();
      if (!sep2.empty()) out += sep2.front();
    }
    out += element;
  }
  return out;
}

// Text after the closing quote is lost with it: "C:\a b" /x, quoted as shown, gives C:\a b. With a
// single quote mark everything after it is kept, and without one the text comes back unchanged.
std::string Unquote(std::string_view text) {
  size_t first = text.find('"');
  if (first == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(first + 1);
  size_t last = rest.rfind('"');
  if (last != std::string_view::npos) rest = rest.substr(0, last);
  return std::string(rest);
}

std::string AddTrailingBackslash(std::string_view path) {
  if (path.empty()) return ".\\";
  std::string out(path);
  if (out.back() != '\\') out += '\\';
  return out;
}

bool GetFileName(const std::string& path, std::string& name) {
  name.clear();
  // Split as the C run-time's path splitter does ("C:" drive, folder up to the
  // last "\" or "/", extension from the last "."), failing where its secure
  // form would: a folder, name or extension longer than 255 characters.
  constexpr size_t kMaxPart = 255;
  // Going through c_str() ends the path at its first NUL. For "C:\dir\a.txt" the scan ends with
  // folder 2, file 7 and dot 8, so the parts measure 5, 1 and 4.
  const std::string_view text(path.c_str());
  const size_t folder = text.size() >= 2 && text[1] == ':' ? 2 : 0;
  size_t file = folder;
  size_t dot = std::string_view::npos;
  for (size_t i = folder; i < text.size(); ++i) {
    // The second byte of such a character can have the value of "\", so both bytes are skipped
    // together.
    if (IsDBCSLeadByte(static_cast<BYTE>(text[i])) && i + 1 < text.size()) {
      ++i;  // a double-byte character is never a separator
    } else if (text[i] == '\\' || text[i] == '/') {
      file = i + 1;
      // A dot in a folder name starts no extension. The reset also keeps `dot` from lying before
      // `file`, so the subtraction below cannot wrap.
      dot = std::string_view::npos;
    } else if (text[i] == '.') {
      dot = i;
    }
  }
  if (dot == std::string_view::npos) dot = text.size();
  if (file - folder > kMaxPart || dot - file > kMaxPart || text.size() - dot > kMaxPart) return false;
  name = std::string(text.substr(file));
  return true;
}

bool ReadIniString(const std::string& iniPath, const std::string& section,
                   const std::string& key, std::string& value) {
  // `value` must not be the same object as the path, section or key, which are read after this.
  value.clear();
  constexpr DWORD kSize = 8192;
  std::unique_ptr<char[]> buf(new char[kSize]);
  buf[0] = '\0';
  DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), "", buf.get(), kSize,
                                     iniPath.c_str());
  buf[kSize - 1] = '\0';
  // A cut value is returned with length kSize - 1, so counts near the limit are refused as
  // possibly incomplete. With "" as default, a missing key and an empty value both give 0.
  if (n >= kSize - 2 || n == 0) return false;
  value.assign(buf.get(), n);
  return true;
}

// ---- code pages ------------------------------------------------------------

namespace {

// The most characters or bytes one call converts: its counts are ints.
constexpr size_t kMaxConvertible = 0x7FFFFFFF;

}  // namespace

bool MultiByteToWide(UINT codePage, std::string_view text, std::wstring& wide) {
  wide.clear();
  if (text.empty()) return true;
  if (text.size() > kMaxConvertible) return false;
  const int bytes = static_cast<int>(text.size());
  // The first call only measures. The explicit length means that no terminator is counted and NULs
  // inside the text are converted like other characters.
  const int units = MultiByteToWideChar(codePage, 0, text.data(), bytes, nullptr, 0);
  if (units <= 0) return false;
  wide.assign(static_cast<size_t>(units), L'\0');
  if (MultiByteToWideChar(codePage, 0, text.data(), bytes, wide.data(), units) == units) return true;
  wide.clear();
  return false;
}

bool WideToMultiByte(UINT codePage, std::wstring_view wide, std::string& text) {
  text.clear();
  if (wide.empty()) return true;
  if (wide.size() > kMaxConvertible) return false;
  const int units = static_cast<int>(wide.size());
  // Both trailing pointers must be null for CP_UTF8, or the call fails.
  const int bytes = WideCharToMultiByte(codePage, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  text.assign(static_cast<size_t>(bytes), '\0');
  if (WideCharToMultiByte(codePage, 0, wide.data(), units, text.data(), bytes, nullptr, nullptr) == bytes)
    return true;
  text.clear();
  return false;
}

// ---- versions --------------------------------------------------------------

bool ParseVersion(const std::string& text, VersionNumber& version) {
  std::string t = Trim(text, " ");
  int a = 0, b = 0, c = 0, d = 0;
  // The longest form is tried first, because a shorter pattern would also match a longer version
  // and drop its tail. "10.0.x" fails with four and three fields and gives 10.0 with two.
  if (sscanf(t.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) == 4) {
    version = {a, b, c, d};
  } else if (sscanf(t.c_str(), "%d.%d.%d", &a, &b, &c) == 3) {
    version = {a, b, c, -1};
  } else if (sscanf(t.c_str(), "%d.%d", &a, &b) == 2) {
    version = {a, b, -1, -1};
  } else if (sscanf(t.c_str(), "%d", &a) == 1) {
    version = {a, -1, -1, -1};
  } else {
    return false;
  }
  return true;
}

bool IsVersionGreater(const VersionNumber& a, const VersionNumber& b) {
  const int32_t av[4] = {a.major, a.minor, a.build, a.revision};
  const int32_t bv[4] = {b.major, b.minor, b.build, b.revision};
  for (int i = 0; i < 4; ++i) {
    // 5.2 is greater than 5.1.2600, as minor decides before the missing build is reached, but 5.1
    // and 5.1.2600 give false in either order. So false does not mean "less or equal".
    if (av[i] < 0 || bv[i] < 0) return false;
    if (av[i] != bv[i]) return av[i] > bv[i];
  }
  return false;
}
