// A small program that works with the session the way a controller step does
// and reports what happened, so that tests can run it under different parent
// processes (and under the update agent's image name).
//
//   session_probe open                 construct a Session, print its state
//   session_probe create               construct a Session and run CreateSession
//   session_probe findkro              FindParentKro
//   session_probe checkkro [msDelta]   with msDelta: register the parent agent
//                                      with its time shifted by msDelta ms first;
//                                      then Session::CheckKroRestart
//   session_probe outlive             register the parent agent, wait until the
//                                      parent has exited, then CheckKroRestart
//   session_probe grabmutex            take the session mutex and exit holding it
//   session_probe spawn <command line> run a child, exit with its exit code
//   session_probe detach <command line> start a child and exit without waiting
//                                      for its end (an outlive child: once ready)
//
// Leading options: --out <file> writes the report to a file instead of
// standard output; --waitparent first waits until the parent has exited;
// --cutat <k> refuses every change of the registry from the k-th on (as a
// process killed there leaves it) and reports "cut=1" when it was reached.
//
// Every run first prints "self=<pid> <date> <time>"; the exit code is 0 unless
// said otherwise (create: CreateSession's result, 0x40000001 when not open).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "session/create_session.h"
#include "base/exit_codes.h"
#include "import_patch.h"
#include "session/kro_restart.h"
#include "session/session.h"
#include "base/utils.h"

namespace {

// The command line after the first `skip` arguments, as typed.
std::string RestOfCommandLine(int skip) {
  const char* p = GetCommandLineA();
  for (int i = 0; i < skip; ++i) {
    while (*p == ' ' || *p == '\t') ++p;
    bool quoted = false;
    while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '"') quoted = !quoted;
      ++p;
    }
  }
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// Signalled by an "outlive" child once it has registered its parent.
std::string ReadyEventName(DWORD parentPid) {
  return "session_probe_ready_" + std::to_string(parentPid);
}

int Spawn(const std::string& commandLine, bool wait) {
  // A detaching parent stays until its child is ready (at most 10 s).
  HANDLE ready = wait ? nullptr
                      : CreateEventA(nullptr, TRUE, FALSE,
                                     ReadyEventName(GetCurrentProcessId()).c_str());
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::string cmd = commandLine;
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("spawn failed: %lu\n", GetLastError());
    if (ready) CloseHandle(ready);
    return 3;
  }
  CloseHandle(pi.hThread);
  if (!wait) {
    if (ready) {
      WaitForSingleObject(ready, 10000);
      CloseHandle(ready);
    }
    CloseHandle(pi.hProcess);
    return 0;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 3;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

void PrintSession(const Session& s) {
  std::printf("open=%d created=%d changed=%d\n", s.isOpen, s.isCreated, s.configChanged);
  std::printf("cur=%s|%s new=%s|%s\n", s.curConfigVersion.c_str(), s.curConfigId.c_str(),
              s.newConfigVersion.c_str(), s.newConfigId.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  std::unique_ptr<sessiontest::StoreCut> cut;
  while (first < argc) {
    const std::string option = argv[first];
    if (option == "--cutat" && first + 1 < argc) {
      cut = std::make_unique<sessiontest::StoreCut>(std::atoi(argv[first + 1]));
      if (!cut->Active()) return 7;
      first += 2;
    } else if (option == "--out" && first + 1 < argc) {
      if (!std::freopen(argv[first + 1], "w", stdout)) return 6;
      first += 2;
    } else if (option == "--waitparent") {
      DWORD parent = 0;
      GetParentProcessId(GetCurrentProcessId(), parent);
      if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, parent)) {
        WaitForSingleObject(h, 30000);
        CloseHandle(h);
      }
      first += 1;
    } else {
      break;
    }
  }
  argc -= first - 1;
  argv += first - 1;
  const int skipped = first - 1;

  int32_t selfDate = 0;
  int32_t selfTime = 0;
  GetProcessCreationTime(GetCurrentProcessId(), selfDate, selfTime);
  std::printf("self=%lu %d %d\n", GetCurrentProcessId(), selfDate, selfTime);
  std::fflush(stdout);
  if (argc < 2) return 2;
  const std::string command = argv[1];

  int code = 0;
  if (command == "open") {
    Session session;
    PrintSession(session);
  } else if (command == "create") {
    Session session;
    PrintSession(session);
    code = session.isOpen ? CreateSession(session) : kExitRetryAtStartup;
  } else if (command == "findkro") {
    ProcessIdentity kro;
    if (FindParentKro(kro))
      std::printf("kro=%lu %d %d\n", kro.pid, kro.date, kro.time);
    else
      std::printf("kro=none\n");
  } else if (command == "checkkro") {
    if (argc >= 3) {
      ProcessIdentity kro;
      if (!FindParentKro(kro)) {
        std::printf("kro=none\n");
        return 4;
      }
      const int delta = std::atoi(argv[2]);
      int32_t ms = kro.time % 1000 + delta;
      // Stay inside the same second: only the milliseconds differ.
      if (ms > 999 || ms < 0) ms = kro.time % 1000 - delta;
      WriteKroInfo({kro.pid, kro.date, kro.time - kro.time % 1000 + ms});
    }
    std::printf("restart=%d\n", Session::CheckKroRestart());
  } else if (command == "outlive") {
    ProcessIdentity kro;
    if (!FindParentKro(kro) || !WriteKroInfo(kro)) {
      std::printf("kro=none\n");
      return 4;
    }
    const DWORD pid = kro.pid;
    std::printf("kro=%lu %d %d\n", kro.pid, kro.date, kro.time);
    std::fflush(stdout);
    // Lets a detaching parent go now.
    if (HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, ReadyEventName(pid).c_str())) {
      SetEvent(ready);
      CloseHandle(ready);
    }
    if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid)) {
      WaitForSingleObject(h, 30000);
      CloseHandle(h);
    }
    std::printf("restart=%d\n", Session::CheckKroRestart());
  } else if (command == "grabmutex") {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kSessionMutexName);
    const DWORD wait = mutex ? WaitForSingleObject(mutex, 0) : WAIT_FAILED;
    std::printf("grab=%lu\n", wait);
    std::fflush(stdout);
    // Exit without releasing: the mutex is left abandoned.
    ExitProcess(wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED ? 0 : 5);
  } else if (command == "spawn") {
    std::fflush(stdout);
    code = Spawn(RestOfCommandLine(skipped + 2), true);
  } else if (command == "detach") {
    std::fflush(stdout);
    code = Spawn(RestOfCommandLine(skipped + 2), false);
  } else {
    std::printf("unknown command\n");
    code = 2;
  }
  if (cut) std::printf("cut=%d\n", cut->Reached() ? 1 : 0);
  std::fflush(stdout);
  return code;
}
