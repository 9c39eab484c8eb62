// The main of every test program: GoogleTest's, and then, before the process
// ends, a wait for its threads that are still starting. GoogleTest starts a
// thread of its own to watch each thread that holds its per-thread values (at
// a test's first SCOPED_TRACE, for instance); under Wine a process that ends
// while one of its threads is still starting dies of a segmentation fault,
// after its tests have passed.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// How long the end waits for starting threads at most (a thread created
// suspended and never resumed would never start).
constexpr DWORD kStartWaitMs = 10000;

// Threads of the process that have started (they ran the TLS callbacks
// before their entry) and not yet ended.
LONG g_startedThreads = 0;

void NTAPI OnThreadStartOrEnd(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_ATTACH) InterlockedIncrement(&g_startedThreads);
  if (reason == DLL_THREAD_DETACH) InterlockedDecrement(&g_startedThreads);
}

// The threads of this process other than the calling one, started or not.
LONG OtherThreads() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = GetCurrentProcessId();
  LONG count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Thread32First(snapshot, &entry); ok; ok = Thread32Next(snapshot, &entry))
    count += entry.th32OwnerProcessID == self;
  CloseHandle(snapshot);
  return count > 0 ? count - 1 : 0;
}

// Waits until every other thread of the process has started; the number of
// those it waited for.
LONG WaitForStartingThreads() {
  const DWORD start = GetTickCount();
  LONG starting = 0;
  for (;;) {
    const LONG now = OtherThreads() - InterlockedCompareExchange(&g_startedThreads, 0, 0);
    if (now > starting) starting = now;
    if (now <= 0 || GetTickCount() - start >= kStartWaitMs) return starting;
    Sleep(1);
  }
}

}  // namespace

// Called by the loader for every thread that starts or ends in the process.
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK pw_test_thread_callback =
    OnThreadStartOrEnd;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (const LONG waited = WaitForStartingThreads())
    std::printf("waited at the end for %ld thread(s) still starting\n", static_cast<long>(waited));
  return result;
}
