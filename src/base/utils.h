// Process, clock and text utilities shared by the controller's modules.
// Failures are reported by the bool result, never logged. The one line they
// write is the way the process queries take on this system (ProcessQuerySlots).
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- processes -------------------------------------------------------------

// A process counts as existing while it runs: one that has exited is gone even
// while a handle keeps its object (and its id) alive.
//
// parent = 0; the parent id of `pid`, from the process itself
// (NtQueryInformationProcess) or, where that is not to be had, from a process
// snapshot. Fails only when the snapshot cannot be taken; a process that is
// gone (or id 0) gives success with parent 0.
bool GetParentProcessId(DWORD pid, DWORD& parent);
// Full path of the process's main module, lower-cased (ToLower), from
// QueryFullProcessImageNameA (systems of 6.0 and later) or a module
// snapshot. Fails for a process that is gone, when neither answers, and for
// id 0 (no process of its own: the parent id of a process that is gone);
// `path` is unchanged then.
bool GetProcessModulePath(DWORD pid, std::string& path);
// The system functions behind the two queries above, looked up on first use;
// null where the system lacks them (then the snapshots answer). The image-name
// query is looked up only where GetVersionExA reports 6.0 or later (Wine has
// it on every version it plays). The first use writes the trace line
// "process queries: image name, system 6.1" or "process queries: module
// snapshot, system 5.1". Tests clear them to take the older systems' way.
struct ProcessQueryFunctions {
  using NtQueryInformationProcessFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  using QueryFullProcessImageNameFn = BOOL(WINAPI*)(HANDLE, DWORD, LPSTR, PDWORD);
  NtQueryInformationProcessFn ntQueryInformationProcess;
  QueryFullProcessImageNameFn queryFullProcessImageName;
};
ProcessQueryFunctions& ProcessQuerySlots();
// date = time = 0; the process's creation time in UTC, encoded as date
// (yyyymmdd) and time with milliseconds (hhmmssmmm).
bool GetProcessCreationTime(DWORD pid, int32_t& date, int32_t& time);
// One process instance and no other: its id and its UTC creation date
// (yyyymmdd) and time (hhmmssmmm). The session handler and the update agent
// are stored and compared as such.
struct ProcessIdentity {
  DWORD pid = 0;
  int32_t date = 0;
  int32_t time = 0;
  bool operator==(const ProcessIdentity&) const = default;
};
// The instance running now under `pid`; false when its creation time cannot
// be read (`identity` is then left as it was).
bool GetLiveIdentity(DWORD pid, ProcessIdentity& identity);

// ---- clock (always UTC) ----------------------------------------------------

// Current UTC system time as date (yyyymmdd) and time (hhmmss).
void GetSystemDateTime(int32_t& date, int32_t& time);
int32_t EncodeDate(const SYSTEMTIME& st);     // year*10000 + month*100 + day
int32_t EncodeTime(const SYSTEMTIME& st);     // hour*10000 + minute*100 + second
int32_t EncodeTimeMs(const SYSTEMTIME& st);   // EncodeTime*1000 + millisecond
// A UTC FILETIME as date and time with milliseconds; false when it cannot be converted.
bool FileTimeToDateTimeMs(const FILETIME& ft, int32_t& date, int32_t& timeMs);
// Orders two points in time given as (date, time): date*1000000 + time.
inline int64_t DateTimeKey(int32_t date, int32_t time) {
  return static_cast<int64_t>(date) * 1000000 + time;
}

// ---- numbers ---------------------------------------------------------------

std::string IntToString(int32_t value);                       // "%d"
// value = 0; one "%d" field (leading blanks and a sign accepted, trailing text ignored).
bool StringToInt(const std::string& text, int32_t& value);
// value = 0; one "%x" field of ToLower(text) ("0xFF" and "ff" give 255).
bool HexStringToInt(const std::string& text, uint32_t& value);

// ---- text ------------------------------------------------------------------

// ASCII case folding: only 'A'-'Z' and 'a'-'z' change; bytes of other code
// page characters stay as they are.
inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Removes leading, then trailing characters that are in `set`.
std::string Trim(std::string_view text, std::string_view set);
// Splits at any character of `separators`, trims every piece with `trimSet`
// (plus CR and LF when trimCrLf), drops empty pieces; unless keepOrder the
// result is sorted byte-wise and unique. Always succeeds.
bool SplitString(std::string_view text, std::string_view separators, std::string_view trimSet,
                 bool trimCrLf, bool keepOrder, std::vector<std::string>& out);
// Elements joined; between two of them the first character of sep1, then the
// first character of sep2 (",", " " gives "A, B, C").
std::string JoinStrings(const std::vector<std::string>& list, std::string_view sep1,
                        std::string_view sep2);
// What follows the first '"', cut before the last '"' of that remainder.
std::string Unquote(std::string_view text);
// A file or folder is found at `path` (GetFileAttributesA answers).
inline bool PathExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}
// "" gives ".\"; a path ending in '\' is unchanged; otherwise '\' is appended.
std::string AddTrailingBackslash(std::string_view path);
// File name and extension of a path (_splitpath_s limits: drive 3, the others
// 256 characters with terminator). name is empty and false when a part is too long.
bool GetFileName(const std::string& path, std::string& name);
// value emptied; the profile entry read into an 8192-byte buffer with default "".
// true only for a non-empty value shorter than 8190 characters.
bool ReadIniString(const std::string& iniPath, const std::string& section,
                   const std::string& key, std::string& value);

// ---- code pages ------------------------------------------------------------

// `text` of code page `codePage` as UTF-16 (MultiByteToWideChar), and UTF-16
// as text of a code page (WideCharToMultiByte: what the code page lacks
// becomes its default character). An empty text gives an empty one. False,
// the result empty, when the system cannot convert it or it is too long to
// hand over.
bool MultiByteToWide(UINT codePage, std::string_view text, std::wstring& wide);
bool WideToMultiByte(UINT codePage, std::wstring_view wide, std::string& text);

// ---- versions --------------------------------------------------------------

// major.minor.build.revision; a component that was not given is -1, and any
// negative component counts as missing.
struct VersionNumber {
  int32_t major = -1;
  int32_t minor = -1;
  int32_t build = -1;
  int32_t revision = -1;
};
// Trims blanks, then reads 4, 3, 2 or 1 dotted decimal fields. Fails (value
// unchanged) when not even one field reads.
bool ParseVersion(const std::string& text, VersionNumber& version);
// Level by level from major: a negative component at the deciding level gives
// false; the first differing level decides; equal versions give false.
bool IsVersionGreater(const VersionNumber& a, const VersionNumber& b);
