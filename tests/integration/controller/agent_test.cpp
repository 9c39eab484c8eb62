// The session's ownership end to end: patchwarden started step by step by the
// update agent's stand-in (kroagent.exe), one agent instance per run.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "base/handles.h"
#include "process.h"

namespace ctltest {
namespace {

using testsupport::Quote;

class ControllerAgentTest : public ControllerTest {
 protected:
  std::string Agent(const std::string& args) const {
    return Quote(folder_.Agent()) + (args.empty() ? "" : " " + args);
  }
};

// The line that the agent printed for a step ("step  1: CreateSession ...").
std::string StepLine(const std::string& output, const std::string& mode) {
  // A hit counts only if its line starts with "step ", so a mode named elsewhere in the output is
  // passed over.
  size_t pos = 0;
  while ((pos = output.find(": " + mode + " ", pos)) != std::string::npos) {
    const size_t start = output.rfind('\n', pos);
    const size_t end = output.find('\n', pos);
    // On the first line start is npos, and the unsigned length still comes out right: with end at
    // 40, 40 - npos - 1 wraps round to 40.
    const std::string line = output.substr(start == std::string::npos ? 0 : start + 1,
                                           end == std::string::npos ? std::string::npos : end - start - 1);
    if (line.rfind("step ", 0) == 0) return line;
    // Moves past this hit, or find would return it again and the loop would not end.
    ++pos;
  }
  // An empty string means that the step was not printed; the tests use this to prove that a step
  // did not run.
  return "";
}

bool StepExit(const std::string& output, const std::string& mode, DWORD code) {
  // The space after the code ends the match at the whole number, and a step that was not printed
  // gives false.
  return StepLine(output, mode).find("exit " + Hex(code) + " ") != std::string::npos;
}

int CountPrefix(const std::vector<TraceLine>& lines, const std::string& prefix) {
  int n = 0;
  // The comparison adds 0 or 1, and lines without the message flag are left out even when their
  // text matches.
  for (const TraceLine& l : lines) n += l.message && l.text.rfind(prefix, 0) == 0;
  return n;
}

TEST_F(ControllerAgentTest, WholeRunStaysInTheSessionOfItsAgent) {
  ClearItems();
  const size_t mark = TraceLogSize();
  const RunResult run = RunLogged(Agent(""));
  ASSERT_TRUE(run.started);
  EXPECT_EQ(Hex(run.exitCode), Hex(0)) << run.output;
  // The seven steps expected in a full run; IfRestartDlg answers kSkip, so the step that would
  // handle the dialog's result has to be missing below.
  for (const auto& [mode, code] : std::vector<std::pair<std::string, DWORD>>{
           {"CreateSession", 0}, {"IfProlog", 0}, {"HandlePrologResult", 0},
           {"FindNextHotFixToInstall", kSkip}, {"IfRebootRequired", 0}, {"GetSessionResult", 0},
           {"IfRestartDlg", kSkip}}) {
    EXPECT_TRUE(StepExit(run.output, mode, code)) << mode << " in\n" << run.output;
  }
  EXPECT_EQ(StepLine(run.output, "HandleRestartDlgResult"), "");
  EXPECT_NE(run.output.find("outcome: 0x00000000 success"), std::string::npos) << run.output;

  // One session, created by the first step for this agent, reopened by the rest.
  const std::vector<TraceLine> lines = TraceLinesSince(mark, 0);
  // The comma after the process id keeps 12 from matching 123. One creation and six reopenings add
  // up to the seven steps above.
  EXPECT_EQ(CountPrefix(lines, "session created: " + std::to_string(run.pid) + ", "), 1);
  EXPECT_EQ(CountPrefix(lines, "open current session: " + std::to_string(run.pid) + ", "), 6);
  EXPECT_EQ(GetDword("id"), std::optional<DWORD>(run.pid));
  EXPECT_EQ(GetDword("kro_pid"), std::optional<DWORD>(run.pid));
  EXPECT_EQ(GetDword("kro_date"), GetDword("date"));
  EXPECT_EQ(GetDword("kro_time"), GetDword("time"));
  // An item is marked by being present with the value 0; an absent item has no value and fails the
  // comparison.
  EXPECT_EQ(GetDword(Item(0)), std::optional<DWORD>(0)) << "multi-fix not marked processed";
  EXPECT_EQ(GetDword(Item(3)), std::optional<DWORD>(0)) << "prolog not marked executed";
}

TEST_F(ControllerAgentTest, RunningAgentKeepsItsSessionFromOthers) {
  ClearItems();
  // This process's id in the name keeps two test runs on one machine from sharing the event.
  const std::string event = "pw-ctl-hold-" + std::to_string(GetCurrentProcessId());
  testsupport::Child first;
  ASSERT_TRUE(first.Start(Agent("/Hold:" + event)));
  unique_handle hold;
  // The event can be opened only once the agent has made it, so the loop tries every 50 ms, up to
  // 1200 times.
  for (int waited = 0; !hold && waited < 60000; waited += 50) {
    hold.reset(OpenEventA(EVENT_MODIFY_STATE, FALSE, event.c_str()));
    if (!hold) Sleep(50);
  }
  ASSERT_TRUE(hold) << "the first agent did not finish its run";
  const std::optional<DWORD> owner = GetDword("id");
  EXPECT_EQ(owner, std::optional<DWORD>(first.Pid()));

  // Another agent, and a controller started by the test itself, are refused.
  const RunResult step = RunLogged(Agent("/Only:IfProlog"));
  const RunResult other = RunLogged(Agent(""));
  const RunResult direct = RunLogged(Cmd("GetSessionResult"));
  // The first agent is released only after all three refusals have run, since they depend on its
  // still being alive, and before Wait, which needs it to end.
  SetEvent(hold.get());
  const testsupport::ProcessResult firstResult = first.Wait();
  EXPECT_EQ(Hex(firstResult.exitCode), Hex(0)) << firstResult.output;

  EXPECT_EQ(Hex(step.exitCode), Hex(kRetryAtStartup)) << step.output;
  EXPECT_TRUE(StepExit(step.output, "IfProlog", kRetryAtStartup)) << step.output;
  EXPECT_EQ(Hex(other.exitCode), Hex(kRetryAtStartup)) << other.output;
  EXPECT_TRUE(StepExit(other.output, "CreateSession", kRetryAtStartup)) << other.output;
  EXPECT_EQ(StepLine(other.output, "IfProlog"), "") << "the refused run went on";
  EXPECT_NE(other.output.find("outcome: 0x40000001 retry at next startup"), std::string::npos);
  EXPECT_EQ(Hex(direct.exitCode), Hex(kRetryAtStartup));
  EXPECT_TRUE(InOrder(direct.messages,
                      {"another session is already open, cannot get access", "failed to open or create session"}));
  EXPECT_EQ(GetDword("id"), owner) << "a refused controller changed the session";

  // Once the owner is gone, the next agent gets a session of its own.
  const RunResult next = RunLogged(Agent(""));
  EXPECT_EQ(Hex(next.exitCode), Hex(0)) << next.output;
  EXPECT_TRUE(StepExit(next.output, "CreateSession", 0)) << next.output;
  EXPECT_EQ(GetDword("id"), std::optional<DWORD>(next.pid));
}

// A single step: the agent's own exit code is the step's, all 32 bits.
struct SingleCase {
  const char* name;
  std::string args;
  // Numbers of the items stored with the value 0 before the step runs.
  std::vector<int> persistentItems;
  DWORD exitCode;
};
void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.name; }

class ControllerAgentStepTest : public ControllerAgentTest, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(ControllerAgentStepTest, PassesTheStepsExitCodeOn) {
  const SingleCase& c = GetParam();
  ClearItems();
  // Written after ClearItems, which would otherwise remove them again.
  for (int i : c.persistentItems) {
    ASSERT_TRUE(SetDword(Item(i), 0));
  }
  const RunResult run = RunLogged(Agent(c.args));
  ASSERT_TRUE(run.started);
  EXPECT_EQ(Hex(run.exitCode), Hex(c.exitCode)) << run.output;
  EXPECT_NE(run.output.find("exit " + Hex(c.exitCode)), std::string::npos) << run.output;
}

// Item 5 alone leads to two answers: GetSessionResult returns kRetryAtStartup, while the question
// asked through the short form "ifreb" returns 1. The codes are hexadecimal without a prefix.
INSTANTIATE_TEST_SUITE_P(
    Steps, ControllerAgentStepTest,
    ::testing::Values(SingleCase{"RestartDialogReboot", "/Only:HandleRestartDlgResult /Code:669", {}, 0},
                      SingleCase{"RestartDialogNoReboot", "/Only:HandleRestartDlgResult /Code:bc3", {}, kSkip},
                      SingleCase{"KroRestartRetryAtOnce", "/Only:GetSessionResult", {9}, kRetryAtOnce},
                      SingleCase{"RebootRetryAtStartup", "/Only:GetSessionResult", {5}, kRetryAtStartup},
                      SingleCase{"RebootPending", "/Only:ifreb", {5}, 1},
                      SingleCase{"ExtraArguments", "/Only:IfProlog -- /DebugLevel:3", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerAgentTest, AgentRefusesOptionsItDoesNotKnow) {
  const RunResult run = RunLogged(Agent("/Bogus"));
  EXPECT_EQ(run.exitCode, 87u);
  EXPECT_NE(run.output.find("unknown option: /Bogus"), std::string::npos) << run.output;
  // No trace line at all shows that the agent stopped at its arguments, before a controller logged
  // anything.
  EXPECT_TRUE(run.lines.empty());
}

}  // namespace
}  // namespace ctltest
