// The decision tables of the question and report modes and of CreateSession,
// each case a whole controller run over session items prepared in the
// registry, ending in its exit code and its trace messages.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "controller_fixture.h"

namespace ctltest {
namespace {

// Stores chosen items in a session, runs one controller over them and compares its exit code, its
// trace messages and what is left in the registry. OwnSession comes first in each test, because
// the items are written into the session it prepares. An item works as a flag through its
// presence, with 0 as the stored value, so the tables list which flags exist and not what they
// hold. The decision cases expect the session to be reopened and almost untouched; the
// CreateSession cases also remove the session id or change the description, then check what
// survives.
constexpr int kMultiFixProcessed = 0, kHotfixesFailed = 1, kPrologExecuted = 3, kInternalError = 4,
              kRebootRequest = 5, kPostponed = 6, kRequestDate = 7, kRequestTime = 8, kKroRestart = 9;

using Items = std::vector<std::pair<int, DWORD>>;

// The position in the result equals the item number, so the constants above can index it. Absent
// items stay as empty entries, which lets a comparison catch an item that was added as well as one
// that was removed or changed.
std::vector<std::optional<DWORD>> StoredItems() {
  std::vector<std::optional<DWORD>> items;
  for (int i = 0; i < 10; ++i) items.push_back(GetDword(Item(i)));
  return items;
}

// Shows that the run joined the prepared session; without this check a default answer from some
// other session could pass for the expected one.
bool Reopened(const RunResult& run) {
  for (const std::string& m : run.messages)
    if (m.rfind("open current session: ", 0) == 0) return true;
  return false;
}

// ---- IfProlog, HandlePrologResult, IfRebootRequired, GetSessionResult,
// ---- IfRestartDlg, HandleRestartDlgResult -----------------------------------

struct DecisionCase {
  const char* name;
  std::string args;
  // Pairs of item number and value, written in this order before the run.
  Items items;
  DWORD exitCode;
  // Messages expected in this order; they need not be all that the run writes, as the reopening
  // message is checked apart from them.
  std::vector<std::string> messages;
};
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

// gtest builds a new fixture for each case, so no case sees the controller folder of the one
// before.
class ControllerDecisionTest : public ControllerTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(ControllerDecisionTest, AnswersFromTheStoredItems) {
  const DecisionCase& c = GetParam();
  OwnSession(folder_);
  for (const auto& [index, value] : c.items) ASSERT_TRUE(SetDword(Item(index), value));
  // Read back after the items are written, so the baseline is what the registry holds just before
  // the run.
  std::vector<std::optional<DWORD>> expectedAfter = StoredItems();
  // HandlePrologResult is the one mode here that may change an item: it marks the prolog as
  // executed even when its code is missing or unreadable. The prefix test also covers arguments
  // followed by /Code.
  if (c.args.rfind("HandlePrologResult", 0) == 0) expectedAfter[kPrologExecuted] = 0;

  const RunResult run = Controller(c.args);
  ASSERT_TRUE(run.started);
  EXPECT_TRUE(Reopened(run)) << ::testing::PrintToString(run.messages);
  EXPECT_EQ(Hex(run.exitCode), Hex(c.exitCode));
  EXPECT_TRUE(InOrder(run.messages, c.messages));
  // Compares all ten items, so a question mode that wrote or removed one would fail even with the
  // right exit code.
  EXPECT_EQ(StoredItems(), expectedAfter);
}

// This set and the next differ only in the flag, item 5 or item 6; the same request date and time
// go with both, so a different answer comes from the flag alone.
const Items kReboot = {{kRebootRequest, 0}, {kRequestDate, 20240101}, {kRequestTime, 120000}};
const Items kPostponedReboot = {{kPostponed, 0}, {kRequestDate, 20240101}, {kRequestTime, 120000}};

// The first list is taken by value, so the shared constants stay as they are when a case adds its
// own items.
Items Plus(Items a, const Items& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The stored value is 0 in the second case and the answer is still kSkip: being present is what
// counts.
INSTANTIATE_TEST_SUITE_P(
    IfProlog, ControllerDecisionTest,
    ::testing::Values(
        DecisionCase{"NotYetRun", "IfProlog", {}, 0, {"must run prolog code"}},
        DecisionCase{"AlreadyRun", "IfProlog", {{kPrologExecuted, 0}}, kSkip,
                     {"prolog was already executed, don't run"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The exit code is 0 for a readable, a missing and a non-hexadecimal code alike; only the message
// tells them apart. The internal error item of the last case has to stay as it was.
INSTANTIATE_TEST_SUITE_P(
    HandlePrologResult, ControllerDecisionTest,
    ::testing::Values(
        DecisionCase{"WithCode", "HandlePrologResult /Code:80004005", {}, 0, {"prolog result: 80004005"}},
        DecisionCase{"WithoutCode", "HandlePrologResult", {}, 0, {"cannot get prolog result"}},
        DecisionCase{"NotHex", "HandlePrologResult /Code:zz", {{kInternalError, 0}}, 0,
                     {"cannot get prolog result"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Here 1 answers yes and 0 answers no. The cases that combine flags fix the order of the checks:
// an internal error is reported ahead of a postponed reboot, and a reboot request ahead of a
// postponed one. A postponed reboot alone still gives 0.
INSTANTIATE_TEST_SUITE_P(
    IfRebootRequired, ControllerDecisionTest,
    ::testing::Values(
        DecisionCase{"InternalErrorBeforePostponed", "IfRebootRequired",
                     Plus({{kInternalError, 0}}, kPostponedReboot), 1, {"internal error detected"}},
        DecisionCase{"RebootRequest", "IfRebootRequired", kReboot, 1, {"reboot request pending"}},
        DecisionCase{"RebootBeforePostponed", "IfRebootRequired", Plus(kReboot, {{kPostponed, 0}}), 1,
                     {"reboot request pending"}},
        DecisionCase{"PostponedOnly", "IfRebootRequired", kPostponedReboot, 0,
                     {"postponed reboot request pending"}},
        DecisionCase{"Nothing", "IfRebootRequired", {{kMultiFixProcessed, 0}}, 0,
                     {"no reboot request pending"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Pairs of flags fix which one wins: item 9 over item 5, items 5 and 6 over item 0, and item 0
// over item 4. With items 0 and 4 the result is thus 0, while item 4 alone gives kRetryAtStartup.
// Item 1 turns the result into 1 only together with item 0; by itself it falls through to the
// default retry.
INSTANTIATE_TEST_SUITE_P(
    GetSessionResult, ControllerDecisionTest,
    ::testing::Values(
        DecisionCase{"KroRestartFirst", "GetSessionResult", Plus({{kKroRestart, 0}}, kReboot), kRetryAtOnce,
                     {"KRO restart detected, re-try at once"}},
        DecisionCase{"RebootPending", "GetSessionResult", Plus({{kMultiFixProcessed, 0}}, kReboot),
                     kRetryAtStartup, {"reboot pending, re-try at startup"}},
        DecisionCase{"PostponedBeforeProcessed", "GetSessionResult",
                     Plus({{kMultiFixProcessed, 0}}, kPostponedReboot), kRetryAtStartup,
                     {"postponed reboot pending, re-try at startup"}},
        DecisionCase{"ProcessedWithFailures", "GetSessionResult", {{kMultiFixProcessed, 0}, {kHotfixesFailed, 0}},
                     1, {"multi-fix processed", "some fixes failed, report error, no retry"}},
        DecisionCase{"ProcessedBeforeInternalError", "GetSessionResult",
                     {{kMultiFixProcessed, 0}, {kInternalError, 0}}, 0,
                     {"multi-fix processed", "no failed detected, report success"}},
        DecisionCase{"InternalError", "GetSessionResult", {{kInternalError, 0}}, kRetryAtStartup,
                     {"internal error detected, retry at startup"}},
        DecisionCase{"FailedWithoutProcessed", "GetSessionResult", {{kHotfixesFailed, 0}}, kRetryAtStartup,
                     {"default: retry at startup"}},
        DecisionCase{"Nothing", "GetSessionResult", {}, kRetryAtStartup, {"default: retry at startup"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Here 0 means show the dialog and kSkip means don't. A reboot request is enough by itself, but a
// postponed one needs the multi-fix to be processed too, so item 6 gives 0 with item 0 and kSkip
// without it.
INSTANTIATE_TEST_SUITE_P(
    IfRestartDlg, ControllerDecisionTest,
    ::testing::Values(
        DecisionCase{"RebootShownBeforeProcessed", "IfRestartDlg", kReboot, 0, {"reboot request pending, show"}},
        DecisionCase{"PostponedAndProcessed", "IfRestartDlg", Plus({{kMultiFixProcessed, 0}}, kPostponedReboot), 0,
                     {"postponed reboot request pending", "multi-fix processed, show"}},
        DecisionCase{"PostponedNotProcessed", "IfRestartDlg", kPostponedReboot, kSkip,
                     {"postponed reboot request pending", "multi-fix not processed yet, don't show"}},
        DecisionCase{"Nothing", "IfRestartDlg", {{kMultiFixProcessed, 0}}, kSkip,
                     {"no reboot request pending, don't show"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the low 16 bits decide: 0x104de is cut to 0x4de, which is 1246, and gives the same answer
// as 4de. The 0x prefix and the case of the digits make no difference. A missing or unreadable
// code is replaced by bc3, which is 3011, and so ends in kSkip; a code of 0 is accepted as given
// and has its own message.
INSTANTIATE_TEST_SUITE_P(
    HandleRestartDlgResult, ControllerDecisionTest,
    ::testing::Values(
        DecisionCase{"Continue", "HandleRestartDlgResult /Code:4de", {}, 0,
                     {"restart dlg result: 000004de", "short restart dlg result: 1246",
                      "restart dlg result: continue => reboot"}},
        DecisionCase{"HighBitsDropped", "HandleRestartDlgResult /Code:104de", {}, 0,
                     {"restart dlg result: 000004de", "short restart dlg result: 1246",
                      "restart dlg result: continue => reboot"}},
        DecisionCase{"RebootInitiated", "HandleRestartDlgResult /Code:0x669", {}, 0,
                     {"restart dlg result: reboot initiated => reboot"}},
        DecisionCase{"RebootRequired", "HandleRestartDlgResult /Code:BC3", {}, kSkip,
                     {"restart dlg result: reboot required => no reboot"}},
        DecisionCase{"NoCode", "HandleRestartDlgResult", {}, kSkip,
                     {"cannot decode Code parameter, using <reboot required> by default",
                      "restart dlg result: 00000bc3", "short restart dlg result: 3011",
                      "restart dlg result: reboot required => no reboot"}},
        DecisionCase{"NotHex", "HandleRestartDlgResult /Code:xyz", {}, kSkip,
                     {"cannot decode Code parameter, using <reboot required> by default",
                      "restart dlg result: reboot required => no reboot"}},
        DecisionCase{"Zero", "HandleRestartDlgResult /Code:0", {}, kSkip,
                     {"restart dlg result: 00000000", "short restart dlg result: 0", "no reboot"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each call is a separate controller process, so the answer can change from 0 to kSkip only
// through the item stored in the registry. The report carries no code on purpose of the case: the
// prolog counts as executed all the same.
TEST_F(ControllerTest, PrologResultIsRememberedForTheRestOfTheSession) {
  OwnSession(folder_);
  EXPECT_EQ(Controller("IfProlog").exitCode, 0u);
  const RunResult report = Controller("HandlePrologResult");
  EXPECT_EQ(report.exitCode, 0u);
  EXPECT_EQ(GetDword(Item(kPrologExecuted)), std::optional<DWORD>(0));
  const RunResult again = Controller("IfProlog");
  EXPECT_EQ(Hex(again.exitCode), Hex(kSkip));
  EXPECT_TRUE(again.HasMessage("prolog was already executed, don't run"));
}

// ---- CreateSession -------------------------------------------------------------

struct CreateCase {
  const char* name;
  bool newHandler;           // the stored session id is gone: a new session is created
  bool newVersion;           // the description's version changed
  Items items;
  bool withList;             // a processed list "0, 1" is stored
  DWORD exitCode;
  std::vector<std::string> messages;
  // Items that must still exist after the run; an item named neither here nor in the next list is
  // not checked.
  std::vector<int> presentAfter;
  std::vector<int> absentAfter;
  // Whether the processed list must exist afterwards; unlike the two item lists, this is checked
  // in every case.
  bool listAfter;
};
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

class ControllerCreateSessionTest : public ControllerTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(ControllerCreateSessionTest, SettlesThePersistentData) {
  const CreateCase& c = GetParam();
  OwnSession(folder_);
  for (const auto& [index, value] : c.items) ASSERT_TRUE(SetDword(Item(index), value));
  if (c.withList) {
    ASSERT_TRUE(SetString("snl0", "0, 1"));
  }
  // Done after OwnSession, which prepares the session that this id belongs to; without the id the
  // controller takes the path that creates a new one.
  if (c.newHandler) {
    ASSERT_TRUE(DeleteValue("id"));
  }
  // Rewritten only after the session was prepared, so the stored version 8.3.120 meets 8.3.121 in
  // the description.
  if (c.newVersion) folder_.WriteDescription(Description("8.3.121", kConfigId));

  const RunResult run = Controller("CreateSession");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(Hex(run.exitCode), Hex(c.exitCode));
  EXPECT_TRUE(InOrder(run.messages, c.messages));
  for (int i : c.presentAfter) {
    EXPECT_TRUE(GetDword(Item(i)).has_value()) << Item(i);
  }
  for (int i : c.absentAfter) {
    // Asks for the type and not for a number, so an item left behind with another value type would
    // be noticed too.
    EXPECT_FALSE(GetType(Item(i)).has_value()) << Item(i);
  }
  EXPECT_EQ(GetString("snl0").has_value(), c.listAfter);
  // Holds for refused runs as well: a case that deleted the id and is then told to wait for a
  // reboot still ends with this process's id stored.
  EXPECT_EQ(GetDword("id"), std::optional<DWORD>(GetCurrentProcessId()));
}

// A request older than the machine's last boot counts as carried out, so its items are cleaned up.
const Items kOldReboot = {{kRebootRequest, 0}, {kRequestDate, 20000101}, {kRequestTime, 0}};
// A request dated after the last boot is still waiting, which blocks a new session unless a KRO
// restart is also marked.
const Items kFutureReboot = {{kRebootRequest, 0}, {kRequestDate, 20991231}, {kRequestTime, 235959}};
const Items kFuturePostponed = {{kPostponed, 0}, {kRequestDate, 20991231}, {kRequestTime, 235959}};

// A new handler with the same description loses items 0 and 3 but keeps the list, while a changed
// description drops the list even though the id is still there. The same future reboot gives
// kRetryAtStartup alone and kSkip together with item 9; in that case item 9 is used up and item 5
// stays. When the reboot has already happened, both the reboot items and item 9 are gone, and the
// exit code is still kSkip.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControllerCreateSessionTest,
    ::testing::Values(
        CreateCase{"OnlyReopened", false, false, {}, false, kRetryAtStartup,
                   {"session was not created just opened, cannot continue"}, {}, {}, false},
        CreateCase{"NewHandler", true, false, {{kMultiFixProcessed, 0}, {kPrologExecuted, 0}}, true, 0,
                   {"creating new session", "config: (8.3.120, ctl-test)", "session created"}, {},
                   {kMultiFixProcessed, kPrologExecuted}, true},
        CreateCase{"DescriptionChanged", false, true, {}, true, 0,
                   {"config.xml has changed from (8.3.120, ctl-test) to (8.3.121, ctl-test)",
                    "reset expired persistent data", "session created"},
                   {}, {}, false},
        CreateCase{"RebootHappened", true, false, kOldReboot, false, 0,
                   {"clean up persistent data after reboot", "session created"}, {},
                   {kRebootRequest, kPostponed, kRequestDate, kRequestTime}, false},
        CreateCase{"WaitingForReboot", true, false, kFutureReboot, false, kRetryAtStartup,
                   {"last boot occured before reboot request", "waiting for reboot, cannot continue"},
                   {kRebootRequest, kRequestDate, kRequestTime}, {}, false},
        CreateCase{"WaitingForPostponedReboot", true, false, kFuturePostponed, true, kRetryAtStartup,
                   {"waiting for postponed reboot, cannot continue"}, {kPostponed, kRequestDate, kRequestTime},
                   {}, true},
        CreateCase{"KroRestartBeforePendingReboot", true, false, Plus(kFutureReboot, {{kKroRestart, 0}}), false,
                   kSkip, {"renew session after KRO restart", "session created"}, {kRebootRequest},
                   {kKroRestart}, false},
        CreateCase{"KroRestartAfterReboot", true, false, Plus(kOldReboot, {{kKroRestart, 0}}), false, kSkip,
                   {"clean up persistent data after reboot", "renew session after KRO restart", "session created"},
                   {}, {kRebootRequest, kRequestDate, kRequestTime, kKroRestart}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ctltest
