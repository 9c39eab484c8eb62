// kitrun.exe: stand-in for the maker's package launcher.
//
//   kitrun.exe /J:<archive> /D:<folder> /E       unpack the archive into the folder
//   kitrun.exe /P:<folder> /OI /Q /NoReboot      install what was unpacked there
//
// The switch values run up to the next switch, so paths may hold blanks; the
// program's own path at the head of the command line may hold blanks as well.
// Every run appends its command line and its exit code to kitrun.log beside
// the executable. KITRUN_ANSWERS may name an answers file (see archive.h) that
// overrides what an archive says for its hotfix.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "archive.h"
#include "policy_record.h"

namespace {

constexpr DWORD kBadCommandLine = ERROR_INVALID_PARAMETER;  // 87
constexpr DWORD kInstallFailure = 1603;                      // ERROR_INSTALL_FAILURE

// Gives the folder without a closing backslash, so "C:\kit\kitrun.exe" yields "C:\kit" and callers
// add their own separator.
std::string ModuleFolder() {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  size_t slash = p.find_last_of('\\');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// Opening with append access alone makes Windows put each write at the current end of the file,
// and the share flags let runs that overlap log at the same time. The process id tells their lines
// apart. A log that cannot be opened is skipped, so logging does not change the exit code.
void Trace(const std::string& text) {
  std::string line = "p:" + std::to_string(GetCurrentProcessId()) + " " + text + "\r\n";
  HANDLE f = CreateFileA((ModuleFolder() + "\\kitrun.log").c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(f);
}

// Wraps the returns of main so that the exit code is logged last. A crashing installation does not
// pass through here and leaves no exit line.
DWORD Finish(DWORD code) {
  Trace("exit: " + std::to_string(code));
  return code;
}

// Needs pos <= s.size(), as the subtraction is unsigned. ParseSwitches passes i + 1 with i below
// the size, which keeps to that.
bool StartsWithNoCase(const std::string& s, size_t pos, const std::string& prefix) {
  if (s.size() - pos < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[pos + i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

struct Switch {
  std::string name;  // "J", "D", "E", "P", "OI", "Q", "NoReboot"
  std::string value;
};

// Switches are recognised where a blank is followed by "/" and a known name
// (with ":" for the valued ones).
std::vector<Switch> ParseSwitches(const std::string& cmd) {
  static const char* kValued[] = {"J", "D", "P"};
  static const char* kFlags[] = {"NoReboot", "OI", "E", "Q"};
  struct Hit {
    size_t at;        // position of "/"
    size_t valueAt;   // position after "X:" (or after the flag)
    std::string name;
  };
  std::vector<Hit> hits;
  // Starts at 1 because the character before the slash is examined. A slash inside a path is not
  // taken for a switch unless a blank precedes it and a known name follows.
  for (size_t i = 1; i < cmd.size(); ++i) {
    if (cmd[i] != '/' || (cmd[i - 1] != ' ' && cmd[i - 1] != '\t')) continue;
    bool matched = false;
    for (const char* v : kValued) {
      std::string tag = std::string(v) + ":";
      if (StartsWithNoCase(cmd, i + 1, tag)) {
        hits.push_back({i, i + 1 + tag.size(), v});
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (const char* f : kFlags) {
      std::string tag = f;
      size_t end = i + 1 + tag.size();
      // A flag must end at a blank or at the end of the line, so "/Express" is not read as /E
      // followed by more text.
      if (StartsWithNoCase(cmd, i + 1, tag) &&
          (end == cmd.size() || cmd[end] == ' ' || cmd[end] == '\t')) {
        hits.push_back({i, end, f});
        break;
      }
    }
  }
  // Values are cut in a second pass because each one ends where the next hit begins. In
  // "kitrun.exe /J:C:\my kits\a.kit /D:C:\out /E" J gets "C:\my kits\a.kit" and D gets "C:\out",
  // with the blank before the next switch removed. Text before the first hit, the program path,
  // belongs to no switch.
  std::vector<Switch> result;
  for (size_t k = 0; k < hits.size(); ++k) {
    size_t end = k + 1 < hits.size() ? hits[k + 1].at : cmd.size();
    std::string value = cmd.substr(hits[k].valueAt, end - hits[k].valueAt);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    result.push_back({hits[k].name, value});
  }
  return result;
}

// Returns the first switch of that name if it was given twice. The pointer leads into the vector,
// which must stay alive and unchanged while it is used.
const Switch* Find(const std::vector<Switch>& switches, const char* name) {
  for (const Switch& s : switches)
    if (s.name == name) return &s;
  return nullptr;
}

// The error is set only when the file cannot be opened; bytes keeps its old content in that case.
bool ReadWhole(const std::string& path, std::string& bytes, DWORD& error) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  bytes.clear();
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
  CloseHandle(f);
  return true;
}

bool WriteWhole(const std::string& path, const std::string& bytes, DWORD& error) {
  // No sharing while writing, so another process cannot open a half-written package; CREATE_ALWAYS
  // replaces one left by an earlier unpack.
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  DWORD written = 0;
  BOOL ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  error = ok ? 0 : GetLastError();
  CloseHandle(f);
  return ok && written == bytes.size();
}

// The archive as this machine answers it: the text, then the answers file's
// line for its hotfix.
bool ReadArchive(const std::string& bytes, const std::string& path, KitArchive& archive) {
  std::string why;
  if (!ParseKitArchive(bytes, archive, why)) {
    Trace("bad archive " + path + ": " + why);
    return false;
  }
  char answers[MAX_PATH] = {};
  DWORD n = GetEnvironmentVariableA("KITRUN_ANSWERS", answers, MAX_PATH);
  // Zero means the variable is unset or empty, and MAX_PATH or more means the value did not fit
  // the buffer. In these cases the archive stands as parsed.
  if (n == 0 || n >= MAX_PATH) return true;
  std::string text;
  DWORD error = 0;
  // An answers file that is named but cannot be read fails the run instead of falling back to the
  // archive's own values.
  if (!ReadWhole(answers, text, error)) {
    Trace("cannot read answers " + std::string(answers) + ": " + std::to_string(error));
    return false;
  }
  if (!ApplyKitAnswers(text, archive, why)) {
    Trace(std::string(answers) + ": " + why);
    return false;
  }
  return true;
}

// Returning EXCEPTION_EXECUTE_HANDLER from the top-level filter makes Windows end the process with
// the exception code as its exit code, which is what a caller of a crashed installer sees.
LONG WINAPI DieOfException(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

[[noreturn]] void Crash() {
  Trace("the installation crashes");
  // No fault dialog and no debugger: the process just dies of the exception.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // The filter must be in place before the exception is raised, or the default handling would
  // decide how the process ends.
  SetUnhandledExceptionFilter(DieOfException);
  RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  // Reached only if RaiseException comes back; it ends the process with the same code, and the
  // loop below keeps the noreturn promise to the compiler.
  TerminateProcess(GetCurrentProcess(), EXCEPTION_ACCESS_VIOLATION);
  for (;;) Sleep(INFINITE);
}

DWORD Unpack(const std::string& archivePath, const std::string& folder) {
  std::string bytes;
  DWORD error = 0;
  if (!ReadWhole(archivePath, bytes, error)) {
    Trace("cannot read archive " + archivePath + ": " + std::to_string(error));
    return error;
  }
  KitArchive archive;
  // Parsing here checks the archive before anything is written and picks up the unpack result,
  // which an answers line may have changed.
  if (!ReadArchive(bytes, archivePath, archive)) return ERROR_INVALID_DATA;
  // Tested before the folder is created, so an unpack that is told to fail leaves nothing on disk.
  if (archive.unpackResult != 0) {
    Trace("archive asks the unpack to fail");
    return archive.unpackResult;
  }
  // An existing folder is fine, so unpacking twice into the same place works. Only the last path
  // level is created; its parent must exist.
  if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    error = GetLastError();
    Trace("cannot create folder " + folder + ": " + std::to_string(error));
    return error;
  }
  // The package is the archive's original bytes, not the answered form. InstallPackage therefore
  // parses it again and applies the answers that are in force at that moment.
  if (!WriteWhole(folder + "\\" + kKitPackageName, bytes, error)) {
    Trace("cannot write package into " + folder + ": " + std::to_string(error));
    return error;
  }
  Trace("unpacked " + archive.id + " into " + folder);
  return 0;
}

DWORD InstallPackage(const std::string& folder) {
  std::string bytes;
  DWORD error = 0;
  std::string package = folder + "\\" + kKitPackageName;
  if (!ReadWhole(package, bytes, error)) {
    Trace("no unpacked package in " + folder + ": " + std::to_string(error));
    return error;
  }
  KitArchive archive;
  if (!ReadArchive(bytes, package, archive)) return ERROR_INVALID_DATA;
  // The delay comes first, so a crashing or failing installation also takes its time. The crash
  // comes before the recording, so a crashed run leaves no hotfix id behind.
  if (archive.delayMs > 0) Sleep(archive.delayMs);
  if (archive.crash) Crash();
  // Recording follows the record flag alone: an archive with result=1603 and record=1 still
  // records the id and then returns 1603.
  if (archive.record) {
    std::string recordError;
    if (!RecordInstalledHotfix(archive.oid, archive.id, recordError)) {
      Trace("cannot record hotfix " + archive.id + ": " + recordError);
      // A failed recording replaces the archive's own result, so an installation that should have
      // recorded its id cannot report success without it.
      return kInstallFailure;
    }
    Trace("recorded hotfix " + archive.id + " for " + archive.oid);
  }
  return static_cast<DWORD>(archive.result);
}

}  // namespace

int main() {
  // The raw command line is used instead of argv, since splitting at blanks would break up
  // unquoted paths.
  std::string cmd = GetCommandLineA();
  Trace("cmdline: " + cmd);
  std::vector<Switch> switches = ParseSwitches(cmd);
  const Switch* j = Find(switches, "J");
  const Switch* d = Find(switches, "D");
  const Switch* p = Find(switches, "P");
  // The two forms exclude each other: mixing /P with /J or /D ends in the usage text and code 87.
  // /OI, /Q and /NoReboot are not required and change nothing here, but ParseSwitches has to know
  // them, or their text would become part of the /P value.
  if (j && d && Find(switches, "E") && !p) {
    if (j->value.empty() || d->value.empty()) return static_cast<int>(Finish(kBadCommandLine));
    return static_cast<int>(Finish(Unpack(j->value, d->value)));
  }
  if (p && !j && !d) {
    if (p->value.empty()) return static_cast<int>(Finish(kBadCommandLine));
    return static_cast<int>(Finish(InstallPackage(p->value)));
  }
  std::fprintf(stderr,
               "usage: kitrun /J:<archive> /D:<folder> /E\n"
               "       kitrun /P:<folder> /OI /Q /NoReboot\n");
  return static_cast<int>(Finish(kBadCommandLine));
}
