// crash_step.exe: takes the controller's place in the update agent's run.
// kroagent starts it with a step's mode; it starts the real patchwarden.exe
// with the same command line as a child of kroagent (so the controller sees
// its agent as its parent, as without the harness) and runs it under its own
// debugger: an int3 at the entry of each side-effect function the controller
// imports, each call from the controller's own code counted and described,
// and at the planned call the plan's action. The step's exit code (or the
// code it was killed with) is handed back to kroagent; every step is recorded
// in the journal.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crash_plan.h"
#include "base/handles.h"
#include "description/sync_markup.h"

namespace {

// Exit codes of crash_step itself, when no controller ran.
constexpr DWORD kNoController = 0xC5A50001;
constexpr DWORD kStepTimeLimitMs = 60000;
// How long the lock's other holder keeps it before it dies.
constexpr DWORD kLockHoldMs = 700;

// The controller's imports that change the machine (registry, files,
// processes). Opening a key or a file is not counted: the write that follows
// is the side effect.
const char* const kSideEffectFunctions[] = {
    "RegSetValueExA",  "RegDeleteValueA", "RegDeleteKeyA",     "RegDeleteKeyExA",
    "WriteFile",       "SetEndOfFile",    "FlushFileBuffers",  "MoveFileExA",
    "MoveFileA",       "DeleteFileA",     "CreateDirectoryA",  "SetFileAttributesA",
    "SetFileTime",     "ReplaceFileA",    "SetNamedSecurityInfoA", "CreateProcessA",
    "RemoveDirectoryA",
    // Not a side effect: where the controller gives a lock back, another
    // holder can take it (recorded, never a kill point).
    "ReleaseMutex",
};

std::string Env(const char* name) {
  char buf[4096];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return {};
  return std::string(buf, n);
}

// The command line after its first token (the program), as kroagent wrote it.
std::string ArgumentsTail() {
  const char* p = GetCommandLineA();
  if (*p == '"') {
    ++p;
    while (*p && *p != '"') ++p;
    if (*p) ++p;
  } else {
    while (*p && *p != ' ' && *p != '\t') ++p;
  }
  return p;
}

std::string FirstArgument(int argc, char** argv) { return argc > 1 ? argv[1] : ""; }

DWORD ParentProcessId() {
  unique_hfile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL ok = Process32First(snapshot.get(), &entry); ok; ok = Process32Next(snapshot.get(), &entry))
    if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
  return 0;
}

// The step number of this controller step within the life (1-based).
int NextStepNumber(const std::string& folder) {
  const std::string path = crash::StepCounterPath(folder);
  int last = 0;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    if (std::fscanf(f, "%d", &last) != 1) last = 0;
    std::fclose(f);
  }
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fprintf(f, "%d\n", last + 1);
    std::fclose(f);
  }
  return last + 1;
}

void AppendJournal(const std::string& folder, const crash::StepRecord& record) {
  const std::string line = crash::FormatStepRecord(record) + "\r\n";
  HANDLE f = CreateFileA(crash::JournalPath(folder).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(f);
}

// The description lock's name for the hotfix.xml beside the controller.
std::string DescriptionLockName(const std::string& controller) {
  return CSyncMarkupSTL::LockMutexName(controller.substr(0, controller.find_last_of('\\')) + "\\hotfix.xml");
}

// Another holder of the description lock: a thread that takes the lock and
// ends without giving it back, which abandons it as a dying process does.
struct LockHolder {
  std::string name;
  HANDLE taken = nullptr;  // set once the lock is held
};

DWORD WINAPI HoldAndDie(void* parameter) {
  LockHolder* holder = static_cast<LockHolder*>(parameter);
  // The controller's lock grants others only waiting and releasing.
  HANDLE mutex = CreateMutexExA(nullptr, holder->name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
  if (!mutex) {
    std::fprintf(stderr, "crash_step: cannot open %s: %lu\n", holder->name.c_str(), GetLastError());
    SetEvent(holder->taken);
    return 1;
  }
  WaitForSingleObject(mutex, 10000);
  SetEvent(holder->taken);
  Sleep(kLockHoldMs);
  // The handle stays open (the mutex must outlive this thread to be found
  // abandoned); the process closes it when it ends.
  return 0;
}

class StepDebugger {
 public:
  StepDebugger(const crash::Plan& plan, int step, const std::string& controller)
      : plan_(plan), step_(step), controller_(controller) {}

  // Debugs the started process to its end; fills the record.
  void Run(const PROCESS_INFORMATION& pi, crash::StepRecord& record);

 private:
  struct Breakpoint {
    std::string name;
    BYTE original = 0;
  };

  bool ReadMemory(DWORD address, void* buffer, DWORD size) const {
    SIZE_T got = 0;
    return ReadProcessMemory(process_, reinterpret_cast<LPCVOID>(address), buffer, size, &got) &&
           got == size;
  }
  bool WriteByte(DWORD address, BYTE value) const {
    DWORD old = 0;
    void* at = reinterpret_cast<void*>(address);
    if (!VirtualProtectEx(process_, at, 1, PAGE_EXECUTE_READWRITE, &old)) return false;
    SIZE_T done = 0;
    BOOL ok = WriteProcessMemory(process_, at, &value, 1, &done);
    VirtualProtectEx(process_, at, 1, old, &old);
    FlushInstructionCache(process_, at, 1);
    return ok && done == 1;
  }
  std::string ReadText(DWORD address, size_t limit) const {
    std::string text;
    char c = 0;
    while (address && text.size() < limit && ReadMemory(address + static_cast<DWORD>(text.size()), &c, 1) && c)
      text += c;
    return text;
  }
  bool ReadImageLayout();
  void ArmSideEffectImports();
  std::string Describe(const std::string& name, DWORD esp) const;
  DWORD OnBreakpoint(const DEBUG_EVENT& event, crash::StepRecord& record);
  void StartLockHolder();

  const crash::Plan plan_;
  const int step_;
  const std::string controller_;
  HANDLE process_ = nullptr;
  DWORD imageBase_ = 0;
  DWORD imageEnd_ = 0;
  DWORD entry_ = 0;
  BYTE entryOriginal_ = 0;
  bool entryArmed_ = false;
  std::map<DWORD, HANDLE> threads_;
  std::map<DWORD, Breakpoint> breakpoints_;
  std::map<DWORD, DWORD> rearm_;  // thread id -> breakpoint stepped over
  int hits_ = 0;
  bool killed_ = false;
  LockHolder holder_;
};

bool StepDebugger::ReadImageLayout() {
  IMAGE_DOS_HEADER dos{};
  IMAGE_NT_HEADERS32 nt{};
  if (!ReadMemory(imageBase_, &dos, sizeof dos) ||
      !ReadMemory(imageBase_ + dos.e_lfanew, &nt, sizeof nt))
    return false;
  imageEnd_ = imageBase_ + nt.OptionalHeader.SizeOfImage;
  entry_ = imageBase_ + nt.OptionalHeader.AddressOfEntryPoint;
  return true;
}

// Reads the controller's import table as the loader filled it and puts an
// int3 at the address each side-effect import resolved to.
void StepDebugger::ArmSideEffectImports() {
  IMAGE_DOS_HEADER dos{};
  IMAGE_NT_HEADERS32 nt{};
  if (!ReadMemory(imageBase_, &dos, sizeof dos) ||
      !ReadMemory(imageBase_ + dos.e_lfanew, &nt, sizeof nt))
    return;
  const IMAGE_DATA_DIRECTORY dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (DWORD at = imageBase_ + dir.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR d{};
    if (!ReadMemory(at, &d, sizeof d) || d.Name == 0) break;
    DWORD names = imageBase_ + (d.OriginalFirstThunk ? d.OriginalFirstThunk : d.FirstThunk);
    DWORD slots = imageBase_ + d.FirstThunk;
    for (int i = 0;; ++i) {
      DWORD thunk = 0, target = 0;
      if (!ReadMemory(names + 4 * i, &thunk, 4) || thunk == 0) break;
      if (!ReadMemory(slots + 4 * i, &target, 4)) break;
      if (thunk & IMAGE_ORDINAL_FLAG32) continue;
      const std::string name = ReadText(imageBase_ + thunk + 2, 64);
      for (const char* wanted : kSideEffectFunctions) {
        if (name != wanted || breakpoints_.count(target)) continue;
        Breakpoint bp{name, 0};
        if (ReadMemory(target, &bp.original, 1) && WriteByte(target, 0xCC)) breakpoints_[target] = bp;
      }
    }
  }
}

// A short, stable description of the call: the registry value, the file's
// trace text, the launcher step.
std::string StepDebugger::Describe(const std::string& name, DWORD esp) const {
  DWORD args[4] = {};
  ReadMemory(esp + 4, args, sizeof args);
  std::string detail;
  if (name == "RegSetValueExA" || name == "RegDeleteValueA" || name == "RegDeleteKeyA" ||
      name == "RegDeleteKeyExA") {
    detail = ReadText(args[1], 40);
  } else if (name == "WriteFile") {
    std::string text;
    const DWORD size = args[2] < 160 ? args[2] : 160;
    text.resize(size);
    if (size && !ReadMemory(args[1], text.data(), size)) text.clear();
    // A trace line: the text after its time, process and thread fields.
    const size_t thread = text.find(" t:");
    const bool trace = text.find(" p:") != std::string::npos && thread != std::string::npos;
    if (trace) {
      const size_t blank = text.find(' ', thread + 3);
      if (blank != std::string::npos) text = text.substr(blank + 1);
    }
    detail = std::string(trace ? crash::kTraceMark : "") + "\"" + text.substr(0, 60) + "\"";
  } else if (name == "CreateProcessA") {
    const std::string command = ReadText(args[1], 1024);
    detail = command.find(" /J:") != std::string::npos   ? "unpack"
             : command.find(" /P:") != std::string::npos ? "install"
                                                         : command.substr(0, 40);
  } else if (name == "MoveFileExA" || name == "MoveFileA" || name == "DeleteFileA") {
    std::string path = ReadText(args[0], 260);
    detail = path.substr(path.find_last_of('\\') + 1);
  }
  std::string out = name + "(";
  for (char c : detail) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    if (c == '|') c = '/';
    out += c;
  }
  while (out.size() > 1 && out.back() == ' ') out.pop_back();
  return out + ")";
}

// The holder starts waiting for the lock while the controller stands still,
// so that it takes the lock as soon as the controller gives it back.
void StepDebugger::StartLockHolder() {
  holder_.name = DescriptionLockName(controller_);
  holder_.taken = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, HoldAndDie, &holder_, 0, nullptr);
  if (thread) CloseHandle(thread);
  Sleep(200);
}

DWORD StepDebugger::OnBreakpoint(const DEBUG_EVENT& event, crash::StepRecord& record) {
  const DWORD address =
      static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(event.u.Exception.ExceptionRecord.ExceptionAddress));
  HANDLE thread = threads_.count(event.dwThreadId) ? threads_[event.dwThreadId] : nullptr;
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  if (entryArmed_ && address == entry_) {
    // The loader has filled the import table: arm the side-effect calls.
    entryArmed_ = false;
    WriteByte(entry_, entryOriginal_);
    if (thread && GetThreadContext(thread, &context)) {
      context.Eip = entry_;
      SetThreadContext(thread, &context);
    }
    ArmSideEffectImports();
    return DBG_CONTINUE;
  }
  auto bp = breakpoints_.find(address);
  if (bp == breakpoints_.end()) return DBG_CONTINUE;  // the loader's own breakpoint
  if (!thread || !GetThreadContext(thread, &context)) return DBG_CONTINUE;
  DWORD returnAddress = 0;
  ReadMemory(context.Esp, &returnAddress, 4);
  if (returnAddress >= imageBase_ && returnAddress < imageEnd_) {
    ++hits_;
    record.calls.push_back(Describe(bp->second.name, context.Esp));
    if (plan_.step == step_ && plan_.hit == hits_) {
      record.stopped = true;
      if (plan_.action == crash::Action::kKill) {
        TerminateProcess(process_, plan_.exitCode);
        killed_ = true;
        return DBG_CONTINUE;
      }
      StartLockHolder();
    }
  }
  // Step over the call's first instruction, then put the int3 back.
  WriteByte(address, bp->second.original);
  context.Eip = address;
  context.EFlags |= 0x100;
  SetThreadContext(thread, &context);
  rearm_[event.dwThreadId] = address;
  return DBG_CONTINUE;
}

void StepDebugger::Run(const PROCESS_INFORMATION& pi, crash::StepRecord& record) {
  process_ = pi.hProcess;
  const DWORD started = GetTickCount();
  for (;;) {
    DEBUG_EVENT event{};
    const DWORD elapsed = GetTickCount() - started;
    if (elapsed >= kStepTimeLimitMs || !WaitForDebugEvent(&event, kStepTimeLimitMs - elapsed)) {
      if (!record.timedOut) {
        record.timedOut = true;
        TerminateProcess(process_, WAIT_TIMEOUT);
      }
      if (!WaitForDebugEvent(&event, 5000)) break;
    }
    DWORD status = DBG_CONTINUE;
    bool done = false;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
        threads_[event.dwThreadId] = event.u.CreateProcessInfo.hThread;
        imageBase_ = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(event.u.CreateProcessInfo.lpBaseOfImage));
        if (ReadImageLayout() && ReadMemory(entry_, &entryOriginal_, 1) && WriteByte(entry_, 0xCC))
          entryArmed_ = true;
        break;
      case CREATE_THREAD_DEBUG_EVENT:
        threads_[event.dwThreadId] = event.u.CreateThread.hThread;
        break;
      case EXIT_THREAD_DEBUG_EVENT:
        threads_.erase(event.dwThreadId);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT: {
        const DWORD code = event.u.Exception.ExceptionRecord.ExceptionCode;
        if (code == EXCEPTION_BREAKPOINT) {
          status = OnBreakpoint(event, record);
        } else if (code == EXCEPTION_SINGLE_STEP && rearm_.count(event.dwThreadId)) {
          WriteByte(rearm_[event.dwThreadId], 0xCC);
          rearm_.erase(event.dwThreadId);
        } else {
          status = DBG_EXCEPTION_NOT_HANDLED;
        }
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT:
        done = true;
        break;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    if (done) break;
  }
  WaitForSingleObject(process_, 10000);
  DWORD code = kNoController;
  GetExitCodeProcess(process_, &code);
  record.exitCode = code;
}

std::string TraceLogPath() {
  char folder[MAX_PATH] = {};
  GetWindowsDirectoryA(folder, MAX_PATH);
  return std::string(folder) + "\\patchwarden.log";
}

long long TraceLogSize() {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(TraceLogPath().c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The last line of the process in the trace log from `from` on (the size the
// log had when the process started; all of it when it was trimmed since), as
// the write of that line is recorded; "-" when it has none. Called once the
// process has ended and before the next step starts.
std::string LastTraceLineOf(DWORD processId, long long from) {
  std::string bytes;
  if (FILE* f = std::fopen(TraceLogPath().c_str(), "rb")) {
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
    std::fclose(f);
  }
  if (from <= static_cast<long long>(bytes.size())) bytes.erase(0, static_cast<size_t>(from));
  char ids[32];
  std::snprintf(ids, sizeof ids, " p:%04lu t:", static_cast<unsigned long>(processId));
  std::string last = "-";
  const size_t idsLength = std::strlen(ids);
  for (size_t from = 0; from < bytes.size();) {
    size_t end = bytes.find('\n', from);
    if (end == std::string::npos) end = bytes.size();
    if (end - from > 23 + idsLength && bytes.compare(from + 23, idsLength, ids) == 0) {
      std::string line = bytes.substr(from, end - from);
      if (line.back() == '\r') line.pop_back();
      last = crash::TraceWriteCall(line);
    }
    from = end + 1;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string controller = Env(crash::kControllerVar);
  const std::string folder = Env(crash::kFolderVar);
  if (controller.empty() || folder.empty()) {
    std::fprintf(stderr, "crash_step: %s and %s must be set\n", crash::kControllerVar, crash::kFolderVar);
    return static_cast<int>(kNoController);
  }
  crash::Plan plan;
  const std::string planText = Env(crash::kPlanVar);
  if (!planText.empty() && !crash::ParsePlan(planText, plan)) {
    std::fprintf(stderr, "crash_step: bad plan \"%s\"\n", planText.c_str());
    return static_cast<int>(kNoController);
  }

  crash::StepRecord record;
  record.step = NextStepNumber(folder);
  record.mode = FirstArgument(argc, argv);

  // The controller is started as a child of the update agent that started
  // this program, so that its session handler and its agent are kroagent.
  unique_handle agent(OpenProcess(PROCESS_CREATE_PROCESS | PROCESS_DUP_HANDLE, FALSE, ParentProcessId()));
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  HANDLE parent = agent.get();
  if (!agent || !InitializeProcThreadAttributeList(list, 1, 0, &size) ||
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent, sizeof parent,
                                 nullptr, nullptr)) {
    std::fprintf(stderr, "crash_step: cannot name the agent as the controller's parent: %lu\n",
                 GetLastError());
    return static_cast<int>(kNoController);
  }
  STARTUPINFOEXA si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = list;
  std::string command = "\"" + controller + "\"" + ArgumentsTail();
  std::vector<char> buffer(command.begin(), command.end());
  buffer.push_back('\0');
  PROCESS_INFORMATION pi{};
  const long long traceBefore = TraceLogSize();
  if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, TRUE,
                      DEBUG_ONLY_THIS_PROCESS | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    std::fprintf(stderr, "crash_step: cannot start %s: %lu\n", command.c_str(), GetLastError());
    DeleteProcThreadAttributeList(list);
    return static_cast<int>(kNoController);
  }
  DeleteProcThreadAttributeList(list);
  unique_handle process(pi.hProcess);
  unique_handle thread(pi.hThread);

  StepDebugger debugger(plan, record.step, controller);
  debugger.Run(pi, record);
  if (record.stopped && plan.action == crash::Action::kKill)
    record.traceEnd = LastTraceLineOf(pi.dwProcessId, traceBefore);
  AppendJournal(folder, record);
  return static_cast<int>(record.exitCode);
}
