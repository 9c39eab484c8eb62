// Which update-agent instance started this controller, and whether it is the
// one registered when the session was created.
#include "session/kro_restart.h"

#include <windows.h>

#include <string>

#include "session/session.h"
#include "base/tracelog.h"
#include "base/utils.h"

// Climbs from this process to its parent, then to that one's parent, and stops at the first image
// name that matches. The caller's kro is assigned only once the identity is complete.
bool FindParentKro(ProcessIdentity& kro) {
  Log scope("FindParentKro", 5);
  // Both sides are lowered because Windows file names ignore case.
  const std::string wanted = ToLower(kKroImageName);
  DWORD current = GetCurrentProcessId();
  for (int pass = 0; pass < kKroSearchDepth; ++pass) {
    DWORD parent = 0;
    // Without a parent id the chain cannot be followed any further, so the search ends as not
    // found.
    if (!GetParentProcessId(current, parent)) break;
    std::string path;
    std::string name;
    // An ancestor whose path cannot be read is passed over like one with another name, and the
    // climb continues from it.
    if (GetProcessModulePath(parent, path) && GetFileName(path, name) && ToLower(name) == wanted) {
      LogMessage("found KRO module, pid: %d", static_cast<int>(parent));
      ProcessIdentity found;
      // The pid alone would not identify the instance, since Windows reuses pids; the creation
      // date and time tell two holders apart. A failure here ends the search instead of trying
      // older ancestors.
      if (!GetLiveIdentity(parent, found)) return false;
      LogMessage("KRO process created on %d at %d", found.date, found.time);
      kro = found;
      return true;
    }
    current = parent;
  }
  return false;
}

bool WriteKroInfo(const ProcessIdentity& kro) {
  Log scope("WriteKroInfo", 5);
  const char* failure = nullptr;
  if (!WriteRegDword("kro_pid", static_cast<int32_t>(kro.pid)))
    failure = "cannot write KRO pid";
  else if (!WriteRegDword("kro_date", kro.date))
    failure = "cannot write KRO date";
  else if (!WriteRegDword("kro_time", kro.time))
    failure = "cannot write KRO time";
  if (failure == nullptr) return true;
  LogMessage("%s", failure);
  // Never leave a half-written instance behind.
  DeleteRegValue("kro_pid");
  DeleteRegValue("kro_date");
  DeleteRegValue("kro_time");
  return false;
}

// On failure kro may be partly filled: the pid is already stored when the date cannot be read.
// Callers must go by the result.
bool ReadKroInfo(ProcessIdentity& kro) {
  Log scope("ReadKroInfo", 5);
  uint32_t pid = 0;
  if (!ReadRegDword(kSessionKeyPath, "kro_pid", pid)) {
    LogMessage("cannot read KRO pid");
    return false;
  }
  kro.pid = pid;
  if (!ReadRegDword(kSessionKeyPath, "kro_date", kro.date)) {
    LogMessage("cannot read KRO date");
    return false;
  }
  if (!ReadRegDword(kSessionKeyPath, "kro_time", kro.time)) {
    LogMessage("cannot read KRO time");
    return false;
  }
  return true;
}

// Registration is best effort: a failure is only logged and the result is true either way.
bool Session::RegisterKro() {
  Log scope("Session::RegisterKro", 5);
  ProcessIdentity kro;
  if (!FindParentKro(kro))
    LogMessage("cannot find parent KRO process");
  else if (!WriteKroInfo(kro))
    LogMessage("cannot write KRO info");
  return true;
}

// Logs the instance as "<label>: pid, date, time" or "<label>: not found".
static void LogKro(const char* label, bool found, const ProcessIdentity& kro) {
  if (found)
    LogMessage("%s: %d, %d, %d", label, static_cast<int>(kro.pid), kro.date, kro.time);
  else
    LogMessage("%s: not found", label);
}

bool Session::CheckKroRestart() {
  Log scope("Session::CheckKroRestart", 5);
  ProcessIdentity registeredKro;
  const bool registered = ReadKroInfo(registeredKro);
  LogKro("registered KRO", registered, registeredKro);
  ProcessIdentity parentKro;
  const bool parent = FindParentKro(parentKro);
  LogKro("parent KRO", parent, parentKro);

  // With nothing registered there is no instance to compare, so no restart is reported even if a
  // parent was found.
  if (!registered) return false;
  // A registered instance that is no longer found among the ancestors counts as a restart.
  if (!parent) return true;
  LogMessage("comparing KRO instances");
  if (registeredKro == parentKro) {
    LogMessage("KRO restart not detected");
    return false;
  }
  return true;
}
