// One machine's life with the demo multi-fix: the update agent's stand-in runs
// the multi-fix again and again (a new agent after each run, a reboot when a
// run asks to retry at startup, one more run after a failure) until a run
// gives a final answer, with at most one controller step stopped by the plan.
// The life's outcome is compared with a life without the stop.
#pragma once
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "crash_plan.h"

namespace crash {

// The multi-fix of examples/multifix, packed by the creator modes; the
// variant with a failing hotfix has that one's launcher answer 1603.
struct Variant {
  const char* name;
  const char* failingHotfix;  // nullptr: the demo as it stands
};

extern const Variant kDemo;
extern const Variant kDemoWithFailure;

struct RunRecord {
  DWORD agentExit = 0;         // kroagent's exit code: the session result
  bool timedOut = false;       // the run did not end in time (and was ended)
  bool rebootPending = false;  // a reboot request marker stood after the run
  std::string output;
};

struct Life {
  std::vector<RunRecord> runs;
  std::vector<StepRecord> steps;
  int retries = 0;        // runs played again after a run that answered failure
  int reboots = 0;        // reboots between its runs
  bool finished = false;  // a run gave a final answer (0 or 1)
  DWORD answer = 0;       // that answer
  bool rebootRequested = false;
  std::map<std::string, int> rows;  // hotfix id -> rows in its product's installed-hotfix table
  std::string trace;                // patchwarden.log of the life
  std::string Summary() const;
};

// Runs one life. At most kMaxRuns runs of the agent.
Life LiveOnce(const Variant& variant, const Plan& plan);
constexpr int kMaxRuns = 5;
// A run that answers failure is played once more, as the update agent tries a
// failed multi-fix again at its next start; the answer of that run counts.
constexpr int kRetriesAfterFailure = 1;

enum class Verdict {
  kSameAnswer,
  kFailureAsSuccess,  // success where the life without the stop reported failure or installed more
  kNeverFinishes,     // no final answer within kMaxRuns runs, or a run that hung
  kInstalledTwice,    // a hotfix has two rows in the policy
  kRebootLost,        // the life without the stop asked for a reboot, this one never did
  kOtherAnswer,       // a final answer other than the life without the stop gave
  kNeededRetry,       // the right answer only after a run that answered failure, which
                      // the life without the stop did not give
  kExtraReboot,       // the right answer, after more reboots than the life without the stop
  // The same two, where the stopped step's exit code 1 is what the agent took
  // for that step's answer (a CreateSession that cannot go on, a selection
  // error) and acted on: the agent's judgement, not the controller's state.
  kNeededRetryAfterOwnFailure,
  kExtraRebootAfterOwnFailure,
};
const char* VerdictName(Verdict verdict);
// The right answer, at no cost but what the agent made of the stopped step's 1.
bool SameAnswerButTheAgents(Verdict verdict);
Verdict Judge(const Life& life, const Life& reference);

// A killed step's trace must end with the last line it wrote before the kill
// (a line the controller has finished survives its kill): "" when it does,
// what differs otherwise. Nothing to check for a plan that is no kill.
std::string TraceLineLostByTheKill(const Life& life, const Plan& plan);

// The first call in `steps` that matches: the step's mode and its occurrence
// among steps of that mode (1-based; -1 the last, -2 the one before), then
// the call's text (a prefix of its description) and its occurrence among
// matching calls, then `offset` calls further, or with `then` the first later
// call that begins with it. False when there is no such call.
struct CallSelector {
  const char* mode;
  int modeOccurrence;
  const char* call;
  int callOccurrence;
  int offset;
  const char* then = nullptr;
};
bool Locate(const std::vector<StepRecord>& steps, const CallSelector& selector, Plan& plan);

}  // namespace crash
