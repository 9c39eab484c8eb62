// Where the time of a controller step goes: the same image and libraries as
// patchwarden, but it runs only the operations named on its command line, in
// that order, and exits 0. Started like a step, the difference between two
// such runs is the cost of what one of them does more, start-up costs
// (first load of a system library, first snapshot) included.
//
//   stepstage [op ...]    with op one of
//     log       LogStartRun (log path, two lines, size check)
//     shell32   only what the log path costs: shell32.dll loaded and asked for
//               the Windows folder (SHGetFolderPathA, CSIDL_WINDOWS)
//     windir    the same folder from kernel32 (GetWindowsDirectoryA, as the log asks)
//     lines     ten more message lines
//     desc      the description's debug level (ConfigXmlHandler, as main reads it)
//     descid    the description's version and id (as the session opening reads them)
//     reg       the session's identity values and items (registry reads only)
//     mutex     create, take and release the session mutex
//     snapshots the process queries after it take the snapshots (as on XP)
//     parent    GetParentProcessId of this process
//     ptime     GetProcessCreationTime of the parent
//     ppath     GetProcessModulePath of the parent
//     session   a whole Session (opening), as the controller dispatcher builds it
//     ifprolog  a whole Session and the IfProlog answer
#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <string>

#include "description/config_xml_handler.h"
#include "base/handles.h"
#include "controller/result_modes.h"
#include "session/session.h"
#include "base/tracelog.h"
#include "base/utils.h"

namespace {

DWORD Parent() {
  DWORD parent = 0;
  GetParentProcessId(GetCurrentProcessId(), parent);
  return parent;
}

bool Run(const char* op) {
  if (!std::strcmp(op, "log")) {
    LogStartRun();
  } else if (!std::strcmp(op, "shell32")) {
    char folder[MAX_PATH] = {};
    if (HMODULE shell = LoadLibraryA("shell32.dll")) {
      using Fn = decltype(&SHGetFolderPathA);
      if (auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(shell, "SHGetFolderPathA"))))
        fn(nullptr, CSIDL_WINDOWS, nullptr, 0, folder);
    }
  } else if (!std::strcmp(op, "windir")) {
    char folder[MAX_PATH] = {};
    GetWindowsDirectoryA(folder, MAX_PATH);
  } else if (!std::strcmp(op, "lines")) {
    for (int i = 0; i < 10; ++i) LogMessage("stage line %d", i);
  } else if (!std::strcmp(op, "desc")) {
    ConfigXmlHandler description("");
    std::string text;
    description.GetValue("/setup/hotfix/DebugLevel", text);
  } else if (!std::strcmp(op, "descid")) {
    std::string version, id;
    ConfigXmlHandler::ReadConfigVersion(version, "");
    ConfigXmlHandler::ReadConfigId(id, "");
  } else if (!std::strcmp(op, "reg")) {
    int32_t value = 0;
    std::string text;
    for (const char* name : {"id", "date", "time"}) ReadRegDword(kSessionKeyPath, name, value);
    ReadRegString("handler", text);
    ReadRegString("version", text);
    ReadRegString("config", text);
    Session session{Session::NoOpen{}};
    session.InitData();
  } else if (!std::strcmp(op, "mutex")) {
    unique_handle mutex(CreateMutexA(nullptr, FALSE, kSessionMutexName));
    if (mutex && WaitForSingleObject(mutex.get(), 0) == WAIT_OBJECT_0) ReleaseMutex(mutex.get());
  } else if (!std::strcmp(op, "snapshots")) {
    ProcessQuerySlots() = ProcessQueryFunctions{};
  } else if (!std::strcmp(op, "parent")) {
    Parent();
  } else if (!std::strcmp(op, "ptime")) {
    int32_t date = 0, time = 0;
    GetProcessCreationTime(Parent(), date, time);
  } else if (!std::strcmp(op, "ppath")) {
    std::string path;
    GetProcessModulePath(Parent(), path);
  } else if (!std::strcmp(op, "session")) {
    Session session;
  } else if (!std::strcmp(op, "ifprolog")) {
    Session session;
    if (session.isOpen) IfProlog(session);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (!Run(argv[i])) return 2;
  return 0;
}
