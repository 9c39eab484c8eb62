// What the crash harness and its controller stand-in (crash_step.exe) share:
// the environment that tells crash_step which controller to run and where to
// stop it, and the journal in which it records every step it ran.
#pragma once
#include <string>
#include <vector>

namespace crash {

// Path of the real patchwarden.exe that crash_step runs under its debugger.
constexpr char kControllerVar[] = "PW_CRASH_CONTROLLER";
// Folder of the step counter ("steps") and the journal ("journal.txt").
constexpr char kFolderVar[] = "PW_CRASH_DIR";
// "<step> <hit> <action> <exit code, hex>": in the step-th controller step of
// the life, at the entry of its hit-th side-effect call, do the action. No
// plan: every step runs to its end and only its calls are recorded.
constexpr char kPlanVar[] = "PW_CRASH_PLAN";

enum class Action {
  kKill,  // TerminateProcess with the exit code, as a time-out or a user does
  kLock,  // another holder takes the description lock there and dies with it
};

struct Plan {
  int step = 0;  // 1-based over the whole life; 0: no plan
  int hit = 0;   // 1-based within the step
  Action action = Action::kKill;
  unsigned long exitCode = 1;
};

std::string FormatPlan(const Plan& plan);
bool ParsePlan(const std::string& text, Plan& plan);

// One controller step as crash_step saw it.
struct StepRecord {
  int step = 0;
  std::string mode;
  unsigned long exitCode = 0;
  bool stopped = false;   // the plan's action happened in this step
  bool timedOut = false;  // the step ran past its limit and was ended
  std::vector<std::string> calls;  // side-effect calls in order, e.g. "RegSetValueExA(sn7)"
  // A killed step's last line in the trace log once it had ended, described
  // as the write of that line is ("-": it has none; "": not a killed step).
  std::string traceEnd;
};

// One line per step: step, mode, exit code, flags, calls, TAB-separated
// (the calls joined by "|"), then the trace end of a killed step.
std::string FormatStepRecord(const StepRecord& record);
bool ParseStepRecord(const std::string& line, StepRecord& record);
std::vector<StepRecord> ReadJournal(const std::string& folder);

// Marks a call that writes a line of the trace log: WriteFile(log "...").
constexpr char kTraceMark[] = "log ";
bool IsTraceWrite(const std::string& call);
// The call a trace line's write is recorded as, from the line as it stands in
// the file (without its CR LF).
std::string TraceWriteCall(const std::string& line);
// A lock given back: recorded for the lock action, but no side effect.
bool IsLockRelease(const std::string& call);

std::string JournalPath(const std::string& folder);
std::string StepCounterPath(const std::string& folder);

}  // namespace crash
