// Which update-agent instance started this controller, and whether it is the
// one registered when the session was created.
#include "kro_restart.h"

#include <windows.h>

#include <string>

#include "session.h"
#include "tracelog.h"
#include "utils.h"

bool FindParentKro(DWORD& pid, int32_t& date, int32_t& time) {
  Log scope("FindParentKro", 5);
  const std::string wanted = ToLower(kKroImageName);
  DWORD current = GetCurrentProcessId();
  for (int pass = 0; pass < kKroSearchDepth; ++pass) {
    DWORD parent = 0;
    if (!GetParentProcessId(current, parent)) break;
    std::string path;
    std::string name;
    if (GetProcessModulePath(parent, path) && GetFileName(path, name) && ToLower(name) == wanted) {
      LogMessage("found KRO module, pid: %d", static_cast<int>(parent));
      int32_t d = 0;
      int32_t t = 0;
      if (!GetProcessCreationTime(parent, d, t)) return false;
      LogMessage("KRO process created on %d at %d", d, t);
      pid = parent;
      date = d;
      time = t;
      return true;
    }
    current = parent;
  }
  return false;
}

bool WriteKroInfo(DWORD pid, int32_t date, int32_t time) {
  Log scope("WriteKroInfo", 5);
  const char* failure = nullptr;
  if (!WriteRegDword("kro_pid", static_cast<int32_t>(pid)))
    failure = "cannot write KRO pid";
  else if (!WriteRegDword("kro_date", date))
    failure = "cannot write KRO date";
  else if (!WriteRegDword("kro_time", time))
    failure = "cannot write KRO time";
  if (failure == nullptr) return true;
  LogMessage("%s", failure);
  // Never leave a half-written instance behind.
  DeleteRegValue("kro_pid");
  DeleteRegValue("kro_date");
  DeleteRegValue("kro_time");
  return false;
}

bool ReadKroInfo(DWORD& pid, int32_t& date, int32_t& time) {
  Log scope("ReadKroInfo", 5);
  uint32_t p = 0;
  if (!ReadRegDword(kSessionKeyPath, "kro_pid", p)) {
    LogMessage("cannot read KRO pid");
    return false;
  }
  pid = p;
  if (!ReadRegDword(kSessionKeyPath, "kro_date", date)) {
    LogMessage("cannot read KRO date");
    return false;
  }
  if (!ReadRegDword(kSessionKeyPath, "kro_time", time)) {
    LogMessage("cannot read KRO time");
    return false;
  }
  return true;
}

bool Session::RegisterKro() {
  Log scope("Session::RegisterKro", 5);
  DWORD pid = 0;
  int32_t date = 0;
  int32_t time = 0;
  if (!FindParentKro(pid, date, time))
    LogMessage("cannot find parent KRO process");
  else if (!WriteKroInfo(pid, date, time))
    LogMessage("cannot write KRO info");
  return true;
}

bool Session::CheckKroRestart() {
  Log scope("Session::CheckKroRestart", 5);
  DWORD regPid = 0;
  int32_t regDate = 0;
  int32_t regTime = 0;
  const bool registered = ReadKroInfo(regPid, regDate, regTime);
  if (registered)
    LogMessage("registered KRO: %d, %d, %d", static_cast<int>(regPid), regDate, regTime);
  else
    LogMessage("registered KRO: not found");

  DWORD parentPid = 0;
  int32_t parentDate = 0;
  int32_t parentTime = 0;
  const bool parent = FindParentKro(parentPid, parentDate, parentTime);
  if (parent)
    LogMessage("parent KRO: %d, %d, %d", static_cast<int>(parentPid), parentDate, parentTime);
  else
    LogMessage("parent KRO: not found");

  if (!registered) return false;
  if (!parent) return true;
  LogMessage("comparing KRO instances");
  if (regPid == parentPid && regDate == parentDate && regTime == parentTime) {
    LogMessage("KRO restart not detected");
    return false;
  }
  return true;
}
