// The demo multi-fix with one controller step stopped in one of the windows
// where a stop has been seen to change the run's outcome: each life must end
// with the answer, the installed hotfixes and the reboot request of the life
// without the stop, after no more runs or reboots than that life had, but
// those the agent owes to taking the stopped step's 1 for its answer. make
// crashtest tries every kill point.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "crash_life.h"

namespace {

using crash::Action;
using crash::CallSelector;
using crash::Life;
using crash::Variant;
using crash::Verdict;

struct StopCase {
  const char* name;
  const Variant* variant;
  CallSelector where;
  Action action;
  unsigned long exitCode;  // what the update agent sees of the stopped step
  // The verdict today's controller gives, until the session faults are
  // mended; kSameAnswer for the windows that already hold.
  Verdict before;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const Life& Reference(const Variant& variant) {
  static std::map<const Variant*, std::unique_ptr<Life>> lives;
  auto& slot = lives[&variant];
  if (!slot) slot = std::make_unique<Life>(crash::LiveOnce(variant, crash::Plan{}));
  return *slot;
}

class CrashTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(CrashTest, LifeEndsAsWithoutTheStop) {
  const StopCase& c = GetParam();
  const Life& reference = Reference(*c.variant);
  ASSERT_TRUE(reference.finished) << reference.Summary();

  crash::Plan plan;
  ASSERT_TRUE(crash::Locate(reference.steps, c.where, plan))
      << c.where.mode << " #" << c.where.modeOccurrence << " has no call " << c.where.call;
  plan.action = c.action;
  plan.exitCode = c.exitCode;
  const Life life = crash::LiveOnce(*c.variant, plan);

  bool stopped = false;
  for (const crash::StepRecord& s : life.steps) stopped = stopped || s.stopped;
  ASSERT_TRUE(stopped) << "the planned stop never happened: " << crash::FormatPlan(plan);
  EXPECT_TRUE(crash::SameAnswerButTheAgents(crash::Judge(life, reference)))
      << crash::VerdictName(crash::Judge(life, reference)) << " (before the mends: "
      << crash::VerdictName(c.before) << ")\n"
      << "without the stop: " << reference.Summary() << "\nwith the stop at "
      << crash::FormatPlan(plan) << ": " << life.Summary() << "\n"
      << life.trace;
  EXPECT_EQ(crash::TraceLineLostByTheKill(life, plan), "") << life.trace;
}

// The windows. `before` records what today's session code does there.
INSTANTIATE_TEST_SUITE_P(
    Windows, CrashTest,
    ::testing::Values(
        // A window that holds: the session is created, the agent that owns
        // it not yet registered.
        StopCase{"SessionCreatedAgentNotRegistered", &crash::kDemo,
                 {"CreateSession", 1, "RegSetValueExA(kro_pid)", 1, 0}, Action::kKill, 1,
                 Verdict::kSameAnswer},
        // The firewall hotfix's reboot request: the marker is stored, its
        // date not yet. No later boot can be dated after such a request.
        StopCase{"RebootRequestMarkerWithoutDate", &crash::kDemo,
                 {"Install", 2, "RegSetValueExA(sn7)", 1, 0}, Action::kKill, 1,
                 Verdict::kNeverFinishes},
        StopCase{"RebootRequestWithoutTime", &crash::kDemo,
                 {"Install", 2, "RegSetValueExA(sn8)", 1, 0}, Action::kKill, 1,
                 Verdict::kNeverFinishes},
        // The final check of the last run of a multi-fix whose core hotfix
        // fails (1603): the run is marked processed, its failure not yet.
        StopCase{"FinalCheckProcessedWithoutFailure", &crash::kDemoWithFailure,
                 {"FindNextHotFixToInstall", -1, "RegSetValueExA(sn1)", 1, 0}, Action::kKill, 1,
                 Verdict::kFailureAsSuccess},
        StopCase{"FinalCheckBeforeListDropped", &crash::kDemoWithFailure,
                 {"FindNextHotFixToInstall", -1, "RegDeleteValueA(snl0)", 1, 0}, Action::kKill, 1,
                 Verdict::kFailureAsSuccess},
        // Another holder takes the description lock when the selection has
        // opened the description, and dies with it while the selection waits
        // to read the hotfix list (where the list is read in a second hold of
        // the lock; with one hold the stop comes after the read).
        StopCase{"DescriptionLockAbandonedDuringSelection", &crash::kDemo,
                 {"FindNextHotFixToInstall", 1, "WriteFile(log \"FindNextHotFixToInstall", 1, 0,
                  "ReleaseMutex"},
                 Action::kLock, 0, Verdict::kFailureAsSuccess},
        // The selection after the core hotfix's installation ends before it
        // stores anything, and the agent takes the ended step for a selection:
        // Install finds the core hotfix still selected.
        StopCase{"InstallOfStaleSelection", &crash::kDemo,
                 {"FindNextHotFixToInstall", 2, "WriteFile", 1, 0}, Action::kKill, 0,
                 Verdict::kInstalledTwice},
        // The launcher has installed the firewall hotfix and answered 15;
        // the controller ends before it acts on the answer.
        StopCase{"LauncherAnswerForRebootLost", &crash::kDemo,
                 {"Install", 2, "CreateProcessA(install)", 1, 1}, Action::kKill, 1,
                 Verdict::kRebootLost},
        // The line after a selection's lines for processed hotfixes (one
        // burst): every line of the burst is in the trace before the kill.
        StopCase{"KilledAfterTheLinesOfABurst", &crash::kDemo,
                 {"FindNextHotFixToInstall", 3, "WriteFile(log \"Session::WriteData", 1, 0}, Action::kKill, 1,
                 Verdict::kSameAnswer},
        // Unpacked, not installed: the firewall hotfix is processed and
        // stands for a restart until the launcher's answer is in.
        StopCase{"InstallEndedBeforeLauncherStarts", &crash::kDemo,
                 {"Install", 2, "CreateProcessA(install)", 1, 0}, Action::kKill, 1,
                 Verdict::kOtherAnswer}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
