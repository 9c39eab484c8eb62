// Runs FindNextHotFixToInstall on the stored session, as a controller step
// beside its hotfix.xml does, with the description's lock taken by another
// process that dies holding it just before the k-th wait of this process's
// main thread (counting from 0): the lock is then one whose holder died while
// the step waited for it.
//
//   lock_probe <k>            prints "abandoned=0|1", exits with the step's code
//   lock_probe hold <name>    takes the mutex if it is free within 100 ms and
//                             exits holding it (exit code 0: it did)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "description/config_xml_handler.h"
#include "controller/hotfix_selection.h"
#include "import_patch.h"
#include "session/session.h"
#include "description/sync_markup.h"

namespace {

using WaitFunction = DWORD(WINAPI*)(HANDLE, DWORD);

WaitFunction g_realWait = nullptr;
DWORD g_mainThread = 0;
int g_waitsLeft = 0;
bool g_abandoned = false;
std::string g_lockName;

// Another process takes the lock if it is free and dies holding it.
void AbandonLock() {
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string command = "\"" + std::string(self) + "\" hold \"" + g_lockName + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info))
    return;
  g_realWait(info.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  g_abandoned = code == 0;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

DWORD WINAPI CountedWait(HANDLE handle, DWORD timeout) {
  if (GetCurrentThreadId() == g_mainThread && g_waitsLeft-- == 0) AbandonLock();
  return g_realWait(handle, timeout);
}

int Hold(const char* name) {
  HANDLE lock = CreateMutexA(nullptr, FALSE, name);
  if (lock == nullptr) return 1;
  const DWORD wait = WaitForSingleObject(lock, 100);
  // Exit without releasing: the lock is left abandoned.
  ExitProcess(wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED ? 0 : 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::string(argv[1]) == "hold") return argc < 3 ? 2 : Hold(argv[2]);
  g_waitsLeft = std::atoi(argv[1]);
  g_mainThread = GetCurrentThreadId();
  const std::string description = ConfigXmlHandler::LocateDescription("");
  if (description.empty()) return 3;
  g_lockName = CSyncMarkupSTL::LockMutexName(description);
  sessiontest::ImportPatch patch("kernel32.dll", "WaitForSingleObject",
                                 reinterpret_cast<void*>(&CountedWait));
  if (!patch.Active()) return 4;
  g_realWait = reinterpret_cast<WaitFunction>(patch.Original());

  Session session{Session::NoOpen{}};
  session.InitData();
  const int code = FindNextHotFixToInstall(session);
  std::printf("abandoned=%d\n", g_abandoned ? 1 : 0);
  std::fflush(stdout);
  return code;
}
