// Runs FindNextHotFixToInstall on the stored session, as a controller step
// beside its hotfix.xml does, with the description's lock left abandoned by a
// thread of this process just before the k-th wait of the main thread
// (counting from 0): the lock then looks like one whose holder died while the
// step waited for it.
//
//   lock_probe <k>    prints "abandoned=0|1", exits with the step's exit code
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config_xml_handler.h"
#include "hotfix_selection.h"
#include "import_patch.h"
#include "session.h"
#include "sync_markup.h"

namespace {

using WaitFunction = DWORD(WINAPI*)(HANDLE, DWORD);

WaitFunction g_realWait = nullptr;
DWORD g_mainThread = 0;
int g_waitsLeft = 0;
bool g_abandoned = false;
std::string g_lockName;

// Takes the lock if it is free and ends holding it.
DWORD WINAPI TakeAndDie(void*) {
  HANDLE lock = CreateMutexA(nullptr, FALSE, g_lockName.c_str());  // kept open: the lock lives on
  if (lock == nullptr) return 1;
  const DWORD wait = g_realWait(lock, 100);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) g_abandoned = true;
  return 0;
}

DWORD WINAPI CountedWait(HANDLE handle, DWORD timeout) {
  if (GetCurrentThreadId() == g_mainThread && g_waitsLeft-- == 0) {
    if (HANDLE thread = CreateThread(nullptr, 0, &TakeAndDie, nullptr, 0, nullptr)) {
      g_realWait(thread, INFINITE);
      CloseHandle(thread);
    }
  }
  return g_realWait(handle, timeout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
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
