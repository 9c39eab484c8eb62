// kroagent.exe: stand-in for the maker's update agent. It drives a multi-fix
// run as the agent does, starting the controller once per step and acting on
// the step's exit code, and prints every step with its full exit code.
//
// The run: CreateSession; IfProlog, then (prolog) HandlePrologResult;
// FindNextHotFixToInstall and Install in turn until the selection answers
// anything but 0; IfRebootRequired, GetSessionResult, IfRestartDlg and, when
// the dialog is to be shown, HandleRestartDlgResult with the chosen answer.
// Its own exit code is the session result (or what stopped the run).
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent_options.h"
#include "base/exit_codes.h"
#include "base/handles.h"

namespace {

// Exit code of the agent when its own command line or a controller start fails.
constexpr DWORD kAgentBadArguments = 87;
// Also returned when a later step of a run cannot be started, so it does not tell how far the run
// came.
constexpr DWORD kAgentCannotStart = 2;
// Five minutes, so that an agent whose event is never set still ends by itself.
constexpr DWORD kHoldLimitMs = 5 * 60 * 1000;

std::string ModuleFolder() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  const size_t slash = p.find_last_of('\\');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// Quotes an argument only if it needs it: an empty one becomes "" so that it does not vanish from
// the command line, and one with blanks is kept together. A quote inside gets a backslash, so a"b
// is passed as "a\"b".
std::string QuoteArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A step's answer by name; the agent calls any other value unexpected.
const char* StepCodeName(DWORD code) {
  const char* name = ExitCodeName(code);
  return std::string_view(name) == "unknown" ? "unexpected" : name;
}

// What the agent makes of a step's answer.
const char* Meaning(const std::string& mode, DWORD code) {
  struct Row { const char* mode; DWORD code; const char* text; };
  static const Row rows[] = {
      {"CreateSession", kExitOk, "session ready, go on"},
      {"CreateSession", kExitSkip, "session renewed after an agent restart, go on"},
      {"CreateSession", kExitRetryAtStartup, "cannot go on now, retry at startup"},
      {"IfProlog", kExitOk, "run the prolog"},
      {"IfProlog", kExitSkip, "prolog already ran"},
      {"HandlePrologResult", kExitOk, "prolog result reported"},
      {"FindNextHotFixToInstall", kExitOk, "hotfix selected"},
      {"FindNextHotFixToInstall", kExitSkip, "nothing to install now"},
      {"FindNextHotFixToInstall", kExitFailure, "selection error"},
      {"Install", kExitOk, "installed"},
      {"Install", kExitFailure, "installation failed"},
      {"Install", kExitSkip, "agent restarted during the installation"},
      {"IfRebootRequired", kExitOk, "no reboot now (none pending, or a postponed one)"},
      {"IfRebootRequired", kExitFailure, "reboot pending"},
      {"GetSessionResult", kExitOk, "multi-fix succeeded"},
      {"GetSessionResult", kExitFailure, "some hotfixes failed"},
      {"GetSessionResult", kExitRetryAtStartup, "retry at next startup"},
      {"GetSessionResult", kExitRetryAtOnce, "retry at once"},
      {"IfRestartDlg", kExitOk, "show the restart dialog"},
      {"IfRestartDlg", kExitSkip, "no restart dialog"},
      {"HandleRestartDlgResult", kExitOk, "reboot"},
      {"HandleRestartDlgResult", kExitSkip, "no reboot"},
  };
  for (const Row& row : rows)
    if (mode == row.mode && code == row.code) return row.text;
  if (code == kExitRetryAtStartup) return "controller refused the step, retry at startup";
  return "unexpected answer";
}

// True once a process started by `pid` shows up (the step's launcher).
bool HasChildProcess(DWORD pid) {
  unique_hfile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  // A failed snapshot counts as no child yet; Step simply asks again at its next poll.
  if (!snapshot) return false;
  PROCESSENTRY32 entry{};
  // Process32First fails unless the structure size is filled in first.
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32First(snapshot.get(), &entry); ok; ok = Process32Next(snapshot.get(), &entry))
    if (entry.th32ParentProcessID == pid && entry.th32ProcessID != pid) return true;
  return false;
}

class Agent {
 public:
  explicit Agent(const AgentOptions& options) : options_(options) {}

  // Runs one step to its end. False when the controller could not be started.
  bool Step(const std::string& mode, const std::vector<std::string>& args, DWORD& code) {
    ++steps_;
    if (!options_.exitBeforeMode.empty() && mode == options_.exitBeforeMode &&
        ++exitBeforeSeen_ == options_.exitBeforeOccurrence) {
      left_ = true;
      std::printf("step %2d: %-24s not started; the agent exits now\n", steps_, mode.c_str());
      std::fflush(stdout);
      return true;
    }
    const bool leave = !options_.leaveMode.empty() && mode == options_.leaveMode &&
                       ++leaveSeen_ == options_.leaveOccurrence;
    std::string cmd = QuoteArg(options_.controller) + " " + QuoteArg(mode);
    for (const std::string& a : args) cmd += " " + QuoteArg(a);

    std::vector<char> buffer(cmd.begin(), cmd.end());
    buffer.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::fflush(stdout);
    if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
      const DWORD error = GetLastError();
      std::printf("step %2d: %-24s cannot start %s: error %lu\n", steps_, mode.c_str(), cmd.c_str(),
                  static_cast<unsigned long>(error));
      return false;
    }
    unique_handle process(pi.hProcess);
    unique_handle thread(pi.hThread);
    if (leave) {
      // The agent dies in the middle of the step: once the step has started a
      // program of its own (the launcher), not before it has opened its session.
      while (WaitForSingleObject(process.get(), 10) == WAIT_TIMEOUT) {
        if (HasChildProcess(pi.dwProcessId)) {
          left_ = true;
          std::printf("step %2d: %-24s left running, pid %lu; the agent exits now\n", steps_,
                      mode.c_str(), static_cast<unsigned long>(pi.dwProcessId));
          std::fflush(stdout);
          return true;
        }
      }
      std::printf("         %s ended before it started a program of its own; the agent stays\n",
                  mode.c_str());
    }
    WaitForSingleObject(process.get(), INFINITE);
    code = 0;
    GetExitCodeProcess(process.get(), &code);
    std::printf("step %2d: %-24s exit 0x%08lX %-19s %s\n", steps_, mode.c_str(),
                static_cast<unsigned long>(code), StepCodeName(code), Meaning(mode, code));
    std::fflush(stdout);
    return true;
  }

  // True after /ExitBefore or /Leave took effect. It is never reset, as the agent is expected to
  // end without starting another step.
  bool Left() const { return left_; }

 private:
  // A reference, so the options must outlive the agent; in main both live until the end.
  const AgentOptions& options_;
  int steps_ = 0;
  int leaveSeen_ = 0;
  int exitBeforeSeen_ = 0;
  bool left_ = false;
};

// Lower-case digits without prefix or leading zeros: the default answer 0x0BC3 is passed on as
// "/Code:bc3". A 32-bit value needs at most 8 digits and fits easily.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(value));
  return text;
}

// Takes either the session result or the CreateSession code that stopped the run early. A code
// without a case of its own, such as kExitSkip, prints as unexpected.
void PrintOutcome(DWORD code) {
  const char* text = "unexpected result";
  switch (code) {
    case kExitOk: text = "success"; break;
    case kExitFailure: text = "failed: some hotfixes failed, no retry"; break;
    case kExitRetryAtStartup: text = "retry at next startup"; break;
    case kExitRetryAtOnce: text = "retry at once: the update agent restarted"; break;
  }
  std::printf("outcome: 0x%08lX %s\n", static_cast<unsigned long>(code), text);
}

// The whole run; returns the agent's exit code.
DWORD RunMultiFix(Agent& agent, const AgentOptions& options) {
  DWORD code = 0;
  if (!agent.Step("CreateSession", {}, code)) return kAgentCannotStart;
  // Leaving on request is what the command line asked for, so it counts as success for the agent.
  // The same test follows each step, since code holds no answer once the agent has left.
  if (agent.Left()) return kExitOk;
  // A skip means the session was renewed and the run goes on; other answers end it with that code,
  // before any hotfix is tried.
  if (code != kExitOk && code != kExitSkip) {
    PrintOutcome(code);
    return code;
  }

  if (!agent.Step("IfProlog", {}, code)) return kAgentCannotStart;
  if (agent.Left()) return kExitOk;
  // Only kExitOk leads to the prolog report. Other answers go straight on to the hotfix rounds,
  // and so does any answer of HandlePrologResult.
  if (code == kExitOk) {
    std::printf("         prolog: the stand-in has no prolog of its own, result %x\n",
                static_cast<unsigned>(options.prologCode));
    if (!agent.Step("HandlePrologResult", {"/Code:" + Hex(options.prologCode)}, code))
      return kAgentCannotStart;
    if (agent.Left()) return kExitOk;
  }

  int rounds = 0;
  for (;;) {
    // Guards against a controller that keeps selecting. With /MaxRounds:1 there is one selection
    // and at most one Install, then the run goes on to the closing steps instead of failing.
    if (rounds == options.maxRounds) {
      std::printf("         stopping after %d rounds\n", rounds);
      break;
    }
    ++rounds;
    if (!agent.Step("FindNextHotFixToInstall", {}, code)) return kAgentCannotStart;
    if (agent.Left()) return kExitOk;
    // The selection alone ends the loop. The exit code of Install below is printed but not tested,
    // so after a failed installation the controller is asked for the next hotfix.
    if (code != kExitOk) break;
    if (!agent.Step("Install", {}, code)) return kAgentCannotStart;
    if (agent.Left()) return kExitOk;
  }

  // The answer is only printed; the restart dialog is decided by IfRestartDlg further down.
  if (!agent.Step("IfRebootRequired", {}, code)) return kAgentCannotStart;
  if (agent.Left()) return kExitOk;
  // Kept apart from code, because the dialog steps that follow overwrite code while the run must
  // still return the session result.
  DWORD result = 0;
  if (!agent.Step("GetSessionResult", {}, result)) return kAgentCannotStart;
  if (agent.Left()) return kExitOk;
  if (!agent.Step("IfRestartDlg", {}, code)) return kAgentCannotStart;
  if (agent.Left()) return kExitOk;
  if (code == kExitOk) {
    std::printf("         restart dialog: the user answers %x\n",
                static_cast<unsigned>(options.dlgAnswer));
    if (!agent.Step("HandleRestartDlgResult", {"/Code:" + Hex(options.dlgAnswer)}, code))
      return kAgentCannotStart;
    if (agent.Left()) return kExitOk;
    if (code == kExitOk) std::printf("         reboot: the machine would restart now (not done here)\n");
  }
  PrintOutcome(result);
  return result;
}

void Hold(const std::string& name) {
  // Opens the event if another process has already created it, else creates it unset, so either
  // side may come first. Manual reset keeps it signalled once set, so a signal given before the
  // wait begins is not lost.
  unique_handle event(CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
  if (!event) {
    std::printf("cannot create event %s: error %lu\n", name.c_str(),
                static_cast<unsigned long>(GetLastError()));
    return;
  }
  std::printf("holding until event %s is set\n", name.c_str());
  std::fflush(stdout);
  // A timeout is only reported; it does not change the exit code, which main has settled by then.
  if (WaitForSingleObject(event.get(), kHoldLimitMs) != WAIT_OBJECT_0)
    std::printf("hold ended without the event\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  AgentOptions options;
  std::string error;
  if (!ParseAgentOptions(args, options, error)) {
    std::printf("%s\n%s", error.c_str(), AgentUsage().c_str());
    return static_cast<int>(kAgentBadArguments);
  }
  // Filled in after parsing, so an explicit /Controller wins and the default is the program beside
  // the agent.
  if (options.controller.empty()) options.controller = ModuleFolder() + "\\patchwarden.exe";

  Agent agent(options);
  DWORD exitCode = 0;
  if (!options.only.empty()) {
    std::vector<std::string> stepArgs;
    if (!options.code.empty()) stepArgs.push_back("/Code:" + options.code);
    stepArgs.insert(stepArgs.end(), options.extraArgs.begin(), options.extraArgs.end());
    // /Only excludes /Leave and /ExitBefore, so the agent cannot leave here and a started step
    // always delivers its exit code, which main then returns.
    if (!agent.Step(options.only, stepArgs, exitCode)) exitCode = kAgentCannotStart;
  } else {
    exitCode = RunMultiFix(agent, options);
  }
  // Holding keeps a finished agent alive until another process signals it. An agent that left in
  // the middle of a run has to disappear at once, so it does not hold.
  if (!options.holdEvent.empty() && !agent.Left()) Hold(options.holdEvent);
  std::fflush(stdout);
  return static_cast<int>(exitCode);
}
