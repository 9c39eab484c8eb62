// Whole multi-fix runs: patchwarden steps against the stand-in agent's policy,
// with kitrun unpacking and installing the archives, driven either by the
// test itself (its process is then the session handler) or by kroagent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_world.h"
#include "session_test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using runtest::Fix;
using runtest::kOidA;
using runtest::kOidB;
using runtest::kOidC;
using runtest::MakeFix;
using runtest::Product;
using runtest::RunWorld;
using runtest::TraceTail;

constexpr DWORD kSkip = 11038;
constexpr DWORD kRetryAtStartup = 0x40000001;
constexpr DWORD kRetryAtOnce = 0x80000001;
// A process id that no process has: a session handler that is gone.
constexpr DWORD kNoSuchProcess = 0xFFFFFFF0;

// Session item indices as stored ("sn<i>").
enum {
  kMultiFixProcessed = 0,
  kHotfixesFailed = 1,
  kSelectedHotfixIndex = 2,
  kInternalError = 4,
  kRebootRequest = 5,
  kPostponedRebootRequest = 6,
  kRebootRequestDate = 7,
  kRebootRequestTime = 8,
  kKroRestart = 9,
};


int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

int32_t TodayUtc() {
  SYSTEMTIME st;
  GetSystemTime(&st);
  return st.wYear * 10000 + st.wMonth * 100 + st.wDay;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { world_ = std::make_unique<RunWorld>(); }
  void TearDown() override { world_.reset(); }

  // Runs a mode, expects its exit code, and returns the trace lines it wrote.
  std::string Step(const std::string& mode, DWORD expected) {
    TraceTail tail;
    testsupport::ProcessResult r = world_->RunMode(mode);
    EXPECT_TRUE(r.started) << mode;
    EXPECT_EQ(r.exitCode, expected) << mode << "\n" << tail.Text();
    return tail.Text();
  }
  std::string List() {
    std::string text = "<absent>";
    world_->ProcessedList(text);
    return text;
  }
  DWORD ItemValue(int index) {
    DWORD v = 0xDEADBEEF;
    EXPECT_TRUE(world_->Item(index, v)) << "sn" << index;
    return v;
  }
  void StartAgent(const std::vector<Product>& products) {
    world_->WriteStore(products);
    ASSERT_TRUE(world_->StartAgent());
  }

  std::unique_ptr<RunWorld> world_;
};

// Three hotfixes, each installs; then nothing is left and the run succeeds.
TEST_F(RunTest, CleanRunOfSeveralHotfixes) {
  world_->WriteDescription({MakeFix(0, "HF-A1", kOidA), MakeFix(1, "HF-A2", kOidA),
                            MakeFix(2, "HF-B1", kOidB)});
  StartAgent({{kOidA, "8.0.1.5", {}}, {kOidB, "2.0.0.0", {}}});

  Step("CreateSession", 0);
  for (const char* id : {"HF-A1", "HF-A2", "HF-B1"}) {
    std::string find = Step("FindNextHotFixToInstall", 0);
    EXPECT_THAT(find, HasSubstr(std::string("selected hotfix id:    ") + id));
    std::string install = Step("Install", 0);
    EXPECT_THAT(install, HasSubstr(std::string("installing: ") + id));
    EXPECT_THAT(install, HasSubstr("installed successfully"));
  }
  EXPECT_EQ(List(), "0, 1, 2");
  std::string last = Step("FindNextHotFixToInstall", kSkip);
  EXPECT_THAT(last, HasSubstr("run final check"));
  EXPECT_THAT(last, HasSubstr("nothing unprocessed left, multi-fix is fully processed"));
  EXPECT_THAT(last, HasSubstr("no failed hotfixes detected, reporting success"));
  EXPECT_TRUE(world_->HasItem(kMultiFixProcessed));
  EXPECT_FALSE(world_->HasItem(kHotfixesFailed));
  EXPECT_EQ(List(), "<absent>");
  Step("IfRebootRequired", 0);
  Step("GetSessionResult", 0);
  Step("IfRestartDlg", kSkip);
  // The agent's policy now lists the installed hotfixes.
  testsupport::ProcessResult table = world_->GetPolicy(std::string(kOidA) + ".2.9.10");
  EXPECT_EQ(table.exitCode, 0u);
  EXPECT_THAT(table.output, HasSubstr("HF-A2"));
}

// 0 installed, 1 cannot be detected (its product has no installed-hotfix
// table), 2 applicable and not installed: 2 is selected, only 0 is stored
// as processed, and the problem with 1 has no effect.
TEST_F(RunTest, FirstPassSkipsDetectionProblemAndSelects) {
  world_->WriteDescription({MakeFix(0, "HF-0", kOidA), MakeFix(1, "HF-1", kOidB),
                            MakeFix(2, "HF-2", kOidA), MakeFix(3, "HF-3", kOidA)});
  Product noTable{kOidB, "1.0.0.0", {}, false};
  StartAgent({{kOidA, "8.0.1.5", {"HF-0"}}, noTable});

  Step("CreateSession", 0);
  std::string trace = Step("FindNextHotFixToInstall", 0);
  EXPECT_THAT(trace, HasSubstr("checking hotfix: HF-0"));
  EXPECT_THAT(trace, HasSubstr("cannot get list of installed hotfixes"));
  EXPECT_THAT(trace, HasSubstr("cannot check: installed"));
  EXPECT_THAT(trace, HasSubstr("selected hotfix index: 2"));
  EXPECT_THAT(trace, HasSubstr("selected hotfix id:    HF-2"));
  EXPECT_THAT(trace, Not(HasSubstr("checking hotfix: HF-3")));
  EXPECT_THAT(trace, Not(HasSubstr("detection problem")));
  EXPECT_EQ(List(), "0");
  EXPECT_EQ(ItemValue(kSelectedHotfixIndex), 2u);
}

// A stored list with repeats and out of order is stored back sorted, once each.
TEST_F(RunTest, FirstPassStoresListSortedWithoutRepeats) {
  world_->WriteDescription({MakeFix(0, "HF-0", kOidA), MakeFix(1, "HF-1", kOidA),
                            MakeFix(3, "HF-3", kOidA)});
  StartAgent({{kOidA, "8.0.1.5", {}}});
  Step("CreateSession", 0);
  ASSERT_TRUE(runtest::RegSetRaw(runtest::kSessionKey, "snl0", REG_SZ, std::string("3, 1, 3\0", 8)));
  std::string trace = Step("FindNextHotFixToInstall", 0);
  EXPECT_THAT(trace, HasSubstr("selected hotfix id:    HF-0"));
  EXPECT_EQ(List(), "1, 3");
  // Once 0 is processed too, the walk skips all three and the final check
  // finds 0 still applicable and not installed (its installation never ran).
  ASSERT_TRUE(runtest::RegSetRaw(runtest::kSessionKey, "snl0", REG_SZ, std::string("0, 1, 3\0", 8)));
  std::string final = Step("FindNextHotFixToInstall", kSkip);
  EXPECT_THAT(final, HasSubstr("already processed"));
  EXPECT_THAT(final, HasSubstr("some hotfixes failed, reporting failure without retry"));
  // First pass: all three; final check: stops at 0.
  EXPECT_EQ(Count(final, "checking hotfix: HF-0\r\n"), 2);
  EXPECT_EQ(Count(final, "checking hotfix: HF-1\r\n"), 1);
  EXPECT_TRUE(world_->HasItem(kHotfixesFailed));
}

// An installation that fails (3010) stays processed; the final check finds it
// still applicable and not installed, and the run reports failure.
TEST_F(RunTest, FailedInstallationIsCaughtByFinalCheck) {
  world_->WriteDescription({MakeFix(0, "HF-OK", kOidA), MakeFix(1, "HF-BAD", kOidA, 3010)});
  StartAgent({{kOidA, "8.0.1.5", {}}});

  Step("CreateSession", 0);
  Step("FindNextHotFixToInstall", 0);
  Step("Install", 0);
  Step("FindNextHotFixToInstall", 0);
  std::string install = Step("Install", 1);
  EXPECT_THAT(install, HasSubstr("Hotfix installation failed; kitrunner returned: 3010"));
  EXPECT_THAT(install, HasSubstr("installation failed"));
  EXPECT_FALSE(world_->HasItem(kInternalError));
  EXPECT_EQ(List(), "0, 1");

  std::string final = Step("FindNextHotFixToInstall", kSkip);
  EXPECT_THAT(final, HasSubstr("some hotfixes failed, reporting failure without retry"));
  EXPECT_TRUE(world_->HasItem(kMultiFixProcessed));
  EXPECT_TRUE(world_->HasItem(kHotfixesFailed));
  std::string result = Step("GetSessionResult", 1);
  EXPECT_THAT(result, HasSubstr("some fixes failed, report error, no retry"));
}

struct RebootCase {
  const char* name;
  int reboot;
  int marker;               // item set by the request
  DWORD ifRebootRequired;   // right after the installation
  DWORD ifRestartDlgEarly;  // before the multi-fix is processed
  const char* message;
};

void PrintTo(const RebootCase& c, std::ostream* os) { *os << c.name; }

class RebootTest : public RunTest, public ::testing::WithParamInterface<RebootCase> {};

TEST_P(RebootTest, InstallResult15RecordsRebootRequest) {
  const RebootCase& c = GetParam();
  Fix first = MakeFix(0, "HF-R", kOidA, 15);
  first.reboot = c.reboot;
  world_->WriteDescription({first, MakeFix(1, "HF-N", kOidA)});
  StartAgent({{kOidA, "8.0.1.5", {}}});

  Step("CreateSession", 0);
  Step("FindNextHotFixToInstall", 0);
  std::string install = Step("Install", 0);
  EXPECT_THAT(install, HasSubstr("hotfix installer requested reboot"));
  EXPECT_THAT(install, HasSubstr(c.message));
  EXPECT_TRUE(world_->HasItem(c.marker));
  EXPECT_FALSE(world_->HasItem(c.marker == kRebootRequest ? kPostponedRebootRequest
                                                           : kRebootRequest));
  EXPECT_EQ(static_cast<int32_t>(ItemValue(kRebootRequestDate)), TodayUtc());
  DWORD time = ItemValue(kRebootRequestTime);
  EXPECT_LT(time, 240000u);
  EXPECT_THAT(install, HasSubstr("reboot request date: " + std::to_string(TodayUtc()) +
                                 ", time: " + std::to_string(time)));
  Step("IfRebootRequired", c.ifRebootRequired);
  Step("IfRestartDlg", c.ifRestartDlgEarly);
  Step("GetSessionResult", kRetryAtStartup);

  // The rest of the run, then the restart dialog is offered in both cases.
  Step("FindNextHotFixToInstall", 0);
  Step("Install", 0);
  Step("FindNextHotFixToInstall", kSkip);
  Step("IfRestartDlg", 0);
  Step("GetSessionResult", kRetryAtStartup);

  // The machine goes down: the update agent that owned the session (here the
  // test) is gone, so the next one creates a new session. Without a reboot
  // since the request, CreateSession must wait.
  ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "id", kNoSuchProcess));
  testsupport::ProcessResult waiting = world_->RunKro("/Only:CreateSession");
  EXPECT_EQ(waiting.exitCode, kRetryAtStartup) << waiting.output;
  EXPECT_TRUE(world_->HasItem(c.marker));

  // After a reboot (the request now lies before the last boot) the next new
  // session clears the request.
  ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn7", 20000101));
  ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn8", 0));
  TraceTail tail;
  testsupport::ProcessResult after = world_->RunKro("/Only:CreateSession");
  EXPECT_EQ(after.exitCode, 0u) << after.output << tail.Text();
  EXPECT_THAT(tail.Text(), HasSubstr("clean up persistent data after reboot"));
  for (int item : {kRebootRequest, kPostponedRebootRequest, kRebootRequestDate, kRebootRequestTime})
    EXPECT_FALSE(world_->HasItem(item)) << "sn" << item;
}

INSTANTIATE_TEST_SUITE_P(
    Reboot, RebootTest,
    ::testing::Values(RebootCase{"CannotPostpone", 1, kRebootRequest, 1, 0,
                                 "reboot cannot be postponed"},
                      RebootCase{"CanPostpone", 0, kPostponedRebootRequest, 0, kSkip,
                                 "this hotfix can postpone reboot"}),
    [](const ::testing::TestParamInfo<RebootCase>& info) { return info.param.name; });

// The store refuses writes while the launcher installs: the request that the
// hotfix may ask for was stored before the launcher ran, so it stands, whether
// the launcher asks for it (15) or not (0, when the assumed request cannot be
// taken back: a restart too many rather than one lost).
struct RefusedStoreCase {
  const char* name;
  DWORD result;
  const char* message;
};

void PrintTo(const RefusedStoreCase& c, std::ostream* os) { *os << c.name; }

class RefusedStoreTest : public RunTest, public ::testing::WithParamInterface<RefusedStoreCase> {};

TEST_P(RefusedStoreTest, RebootRequestIsStoredBeforeTheLauncherRuns) {
  const RefusedStoreCase& c = GetParam();
  Fix f = MakeFix(0, "HF-RS", kOidA, c.result);
  f.kit.delayMs = 2000;
  f.kit.record = false;
  world_->WriteDescription({f});
  Step("CreateSession", 0);
  ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn2", 0));
  TraceTail tail;
  testsupport::Child install;
  ASSERT_TRUE(install.Start(testsupport::Quote(world_->Controller()) + " Install"));
  bool installing = false;
  for (int i = 0; i < 300 && !installing; ++i) {
    installing = world_->KitrunLog().find(" /P:") != std::string::npos;
    if (!installing) Sleep(50);
  }
  ASSERT_TRUE(installing);
  {
    sessiontest::ReadOnlySessionKey readOnly;
    ASSERT_TRUE(readOnly.Active());
    testsupport::ProcessResult r = install.Wait();
    EXPECT_EQ(r.exitCode, 0u) << tail.Text();
  }
  const std::string trace = tail.Text();
  EXPECT_THAT(trace, HasSubstr(c.message));
  EXPECT_THAT(trace, HasSubstr("installed successfully"));
  EXPECT_TRUE(world_->HasItem(kPostponedRebootRequest));
  EXPECT_TRUE(world_->HasItem(kRebootRequestDate));
  EXPECT_TRUE(world_->HasItem(kRebootRequestTime));
}

INSTANTIATE_TEST_SUITE_P(
    Refused, RefusedStoreTest,
    ::testing::Values(RefusedStoreCase{"RebootAsked", 15, "hotfix installer requested reboot"},
                      RefusedStoreCase{"NoRebootAsked", 0, "cannot reset assumed reboot request"}),
    [](const ::testing::TestParamInfo<RefusedStoreCase>& info) { return info.param.name; });

// The controller dies while the launcher installs: the launcher's answer
// reaches nobody, so the outcome is unknown, and the run asks for the restart
// that the hotfix may need (one that cannot be postponed for a hotfix whose
// Reboot says so) instead of ending in success without one.
struct KilledInstallCase {
  const char* name;
  DWORD result;  // what the launcher answers after the controller is gone
  int reboot;
};

void PrintTo(const KilledInstallCase& c, std::ostream* os) { *os << c.name; }

class KilledInstallTest : public RunTest, public ::testing::WithParamInterface<KilledInstallCase> {};

TEST_P(KilledInstallTest, AsksForTheRestartOfItsHotfix) {
  const KilledInstallCase& c = GetParam();
  Fix f = MakeFix(0, "HF-K", kOidA, c.result);
  f.reboot = c.reboot;
  f.kit.delayMs = 1500;
  world_->WriteDescription({f, MakeFix(1, "HF-L", kOidA)});
  StartAgent({{kOidA, "8.0.1.5", {}}});
  Step("CreateSession", 0);
  Step("FindNextHotFixToInstall", 0);

  testsupport::Child install;
  ASSERT_TRUE(install.Start(testsupport::Quote(world_->Controller()) + " Install"));
  bool installing = false;
  for (int i = 0; i < 300 && !installing; ++i) {
    installing = world_->KitrunLog().find(" /P:") != std::string::npos;
    if (!installing) Sleep(20);
  }
  ASSERT_TRUE(installing);
  install.Kill();
  install.Wait();
  for (int i = 0; i < 300 && Count(world_->KitrunLog(), "exit: ") < 2; ++i) Sleep(20);
  ASSERT_EQ(Count(world_->KitrunLog(), "exit: "), 2) << world_->KitrunLog();

  Step("FindNextHotFixToInstall", 0);
  Step("Install", 0);
  Step("FindNextHotFixToInstall", kSkip);
  EXPECT_EQ(world_->HasItem(kRebootRequest), c.reboot == 1);
  EXPECT_EQ(world_->HasItem(kPostponedRebootRequest), c.reboot == 0);
  EXPECT_TRUE(world_->HasItem(kRebootRequestDate));
  EXPECT_TRUE(world_->HasItem(kRebootRequestTime));
  Step("IfRebootRequired", c.reboot == 1 ? 1 : 0);
  Step("IfRestartDlg", 0);
  std::string result = Step("GetSessionResult", kRetryAtStartup);
  EXPECT_THAT(result, HasSubstr(c.reboot == 1 ? "reboot pending, re-try at startup"
                                              : "postponed reboot pending, re-try at startup"));
}

INSTANTIATE_TEST_SUITE_P(
    Killed, KilledInstallTest,
    ::testing::Values(KilledInstallCase{"RebootCanBePostponed", 15, 0},
                      KilledInstallCase{"RebootCannotBePostponed", 15, 1},
                      KilledInstallCase{"NoRebootAsked", 0, 0}),
    [](const ::testing::TestParamInfo<KilledInstallCase>& info) { return info.param.name; });

// A failed unpack is an internal error: the step fails and so does the next
// selection, until a new session is made.
TEST_F(RunTest, UnpackFailureRecordsInternalError) {
  Fix broken = MakeFix(0, "HF-U", kOidA);
  broken.kit.unpackResult = 2;
  world_->WriteDescription({broken});
  StartAgent({{kOidA, "8.0.1.5", {}}});

  Step("CreateSession", 0);
  Step("FindNextHotFixToInstall", 0);
  std::string install = Step("Install", 1);
  EXPECT_THAT(install, HasSubstr("cannot unpack hotfix"));
  EXPECT_TRUE(world_->HasItem(kInternalError));
  // Its installer never ran: the hotfix is not processed.
  EXPECT_EQ(List(), "");
  std::string next = Step("FindNextHotFixToInstall", 1);
  EXPECT_THAT(next, HasSubstr("internal error detected"));
  Step("IfRebootRequired", 1);
}

// Install without a usable selection: none stored, or one whose index the
// description no longer has.
TEST_F(RunTest, InstallWithoutSelectedHotfix) {
  world_->WriteDescription({MakeFix(0, "HF-S", kOidA)});
  StartAgent({{kOidA, "8.0.1.5", {}}});
  Step("CreateSession", 0);
  std::string none = Step("Install", 1);
  EXPECT_THAT(none, HasSubstr("cannot get selected hotfix index"));
  EXPECT_THAT(none, HasSubstr("can't get selected hotfix, try next time"));
  EXPECT_EQ(List(), "<absent>");
  // The launcher never ran.
  EXPECT_EQ(world_->KitrunLog(), "");
  // Nothing was selected, nothing is broken: the run goes on from the next
  // selection (an agent that took a selection ended before it stored one
  // for done comes here).
  EXPECT_FALSE(world_->HasItem(kInternalError));
  Step("FindNextHotFixToInstall", 0);
  Step("Install", 0);
}

TEST_F(RunTest, InstallWithSelectionMissingFromDescription) {
  world_->WriteDescription({MakeFix(0, "HF-S", kOidA)});
  Step("CreateSession", 0);
  ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn2", 7));
  std::string trace = Step("Install", 1);
  EXPECT_THAT(trace, HasSubstr("selected index: 7"));
  EXPECT_THAT(trace, HasSubstr("cannot find selected hot fix by its index"));
  EXPECT_THAT(trace, HasSubstr("can't get selected hotfix, try next time"));
  EXPECT_TRUE(world_->HasItem(kInternalError));
}

// The description is replaced between two steps of a run: Install notices it
// and re-creates the session. The processed list belonged to the old
// description and goes with it, so the next run offers the new hotfix that
// took an old Index.
TEST_F(RunTest, ReplacedDescriptionTakesItsProcessedListAlong) {
  world_->WriteDescription({MakeFix(0, "HF-OLD", kOidA)}, "RUN-1", "8.3.120");
  StartAgent({{kOidA, "8.0.1.5", {}}});
  Step("CreateSession", 0);
  Step("FindNextHotFixToInstall", 0);
  Step("Install", 0);
  ASSERT_EQ(List(), "0");

  world_->WriteDescription({MakeFix(0, "HF-NEW", kOidA)}, "RUN-1", "8.3.121");
  std::string install = Step("Install", 1);
  EXPECT_THAT(install, HasSubstr("config.xml has changed, session must be re-created"));
  EXPECT_EQ(List(), "<absent>");

  // The next run: the update agent is another instance.
  ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "id", kNoSuchProcess));
  std::string create = Step("CreateSession", 0);
  EXPECT_THAT(create, HasSubstr("config.xml hasn't changed"));
  std::string find = Step("FindNextHotFixToInstall", 0);
  EXPECT_THAT(find, HasSubstr("selected hotfix id:    HF-NEW"));
}

// One attempt per hotfix per run: an Install that finds its selection already
// processed launches nothing, and a selection that answers "nothing to
// install" leaves no selection behind for a later Install.
TEST_F(RunTest, ASelectedHotfixIsInstalledOncePerRun) {
  world_->WriteDescription({MakeFix(0, "HF-1", kOidA)});
  StartAgent({{kOidA, "8.0.1.5", {}}});
  Step("CreateSession", 0);
  Step("FindNextHotFixToInstall", 0);
  Step("Install", 0);
  std::string again = Step("Install", 1);
  EXPECT_THAT(again, HasSubstr("selected hotfix already processed: HF-1"));
  EXPECT_THAT(again, Not(HasSubstr("installing: HF-1")));
  EXPECT_EQ(Count(world_->KitrunLog(), " /P:"), 1);
  EXPECT_FALSE(world_->HasItem(kInternalError));

  Step("FindNextHotFixToInstall", kSkip);
  EXPECT_FALSE(world_->HasItem(kSelectedHotfixIndex));
  std::string late = Step("Install", 1);
  EXPECT_THAT(late, HasSubstr("cannot get selected hotfix index"));
  EXPECT_EQ(Count(world_->KitrunLog(), " /P:"), 1);
}

// A selection stored as a 2-byte REG_DWORD was not written by the selection:
// it is no selection, so Install refuses (an internal error) and launches nothing.
TEST_F(RunTest, SelectionOfWrongSizeIsNoSelection) {
  world_->WriteDescription({MakeFix(0, "HF-S", kOidA)});
  Step("CreateSession", 0);
  ASSERT_TRUE(runtest::RegSetRaw(runtest::kSessionKey, "sn2", REG_DWORD, std::string("\0\0", 2)));
  std::string trace = Step("Install", 1);
  EXPECT_THAT(trace, HasSubstr("cannot get selected hotfix index"));
  EXPECT_THAT(trace, HasSubstr("can't get selected hotfix, try next time"));
  EXPECT_THAT(trace, Not(HasSubstr("installing: HF-S")));
  EXPECT_FALSE(world_->HasItem(kInternalError));
  EXPECT_EQ(world_->KitrunLog(), "");
}

// What Install refuses before the launcher runs: an archive path longer than
// its 260 characters (cutting it would name another file), and a temporary
// folder that leaves no room for "\hotfix".
struct RefusalCase {
  const char* name;
  size_t archivePathLength;  // 0: a normal archive
  size_t tempLength;         // 0: the normal temporary folder
  const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class InstallRefusalTest : public RunTest, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  void TearDown() override {
    SetEnvironmentVariableA("TMP", oldTmp_.empty() ? nullptr : oldTmp_.c_str());
    RunTest::TearDown();
  }
  std::string oldTmp_ = runtest::EnvVar("TMP");
};

TEST_P(InstallRefusalTest, RefusesBeforeTheLauncherRuns) {
  const RefusalCase& c = GetParam();
  Fix f = MakeFix(0, "HF-L", kOidA);
  if (c.archivePathLength) {
    f.filePath = "C:\\" + std::string(c.archivePathLength - 9, 'k') + "\\a.kit";
    ASSERT_EQ(f.filePath.size(), c.archivePathLength);
  }
  world_->WriteDescription({f});
  Step("CreateSession", 0);
  ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn2", 0));
  if (c.tempLength) {
    std::string tmp = "C:\\" + std::string(c.tempLength - 4, 't') + "\\";
    ASSERT_EQ(tmp.size(), c.tempLength);
    SetEnvironmentVariableA("TMP", tmp.c_str());
  }
  std::string trace = Step("Install", 1);
  EXPECT_THAT(trace, HasSubstr(c.message));
  EXPECT_TRUE(world_->HasItem(kInternalError));
  // Its installer never ran: the hotfix is not processed.
  EXPECT_EQ(List(), "<absent>");
  EXPECT_EQ(world_->KitrunLog(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, InstallRefusalTest,
    ::testing::Values(
        RefusalCase{"ArchivePathOf261", 261, 0, "hotfix archive path is longer than 260 characters"},
        RefusalCase{"TempFolderWithoutRoomForHotfix", 0, 255,
                    "cannot obtain temporary folder location"},
        // 237 + "\hotfix-" and 16 hex digits is 261 characters: one more than
        // the buffer holds.
        RefusalCase{"TempFolderOneTooLongForHotfix", 0, 237,
                    "cannot obtain temporary folder location"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// An archive path of exactly 260 characters is still handed to the launcher.
TEST_F(RunTest, ArchivePathOf260IsUsed) {
  Fix f = MakeFix(0, "HF-L", kOidA);
  f.filePath = "C:\\" + std::string(251, 'k') + "\\a.kit";
  ASSERT_EQ(f.filePath.size(), 260u);
  world_->WriteDescription({f});
  Step("CreateSession", 0);
  ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn2", 0));
  std::string trace = Step("Install", 1);
  EXPECT_THAT(trace, HasSubstr("cannot unpack hotfix"));
  EXPECT_THAT(world_->KitrunLog(), HasSubstr(" /J:" + f.filePath + " /D:"));
}

// A temporary folder of 236 characters still leaves room for the unpack
// folder "\hotfix-<16 hex digits>" in the 261-character buffer: it is made there.
TEST_F(RunTest, TempFolderOf236IsUsed) {
  const std::string oldTmp = runtest::EnvVar("TMP");
  world_->WriteDescription({MakeFix(0, "HF-T", kOidA)});
  Step("CreateSession", 0);
  ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn2", 0));
  const std::string tmp = "C:\\" + std::string(232, 't') + "\\";
  ASSERT_EQ(tmp.size(), 236u);
  SetEnvironmentVariableA("TMP", tmp.c_str());
  TraceTail tail;
  testsupport::ProcessResult r = world_->RunMode("Install");
  SetEnvironmentVariableA("TMP", oldTmp.empty() ? nullptr : oldTmp.c_str());
  EXPECT_TRUE(r.started);
  const std::string trace = tail.Text();
  // The folder's parent does not exist, so the unpack folder cannot be made.
  EXPECT_EQ(r.exitCode, 1u) << trace;
  EXPECT_THAT(trace, HasSubstr("cannot unpack hotfix"));
  EXPECT_THAT(trace, Not(HasSubstr("cannot obtain temporary folder location")));
  EXPECT_THAT(trace, HasSubstr("cannot create unpack folder " + tmp + "\\hotfix-"));
  EXPECT_EQ(world_->KitrunLog(), "");
}

// A description whose hotfix list cannot be read: both modes fail with 1.
TEST_F(RunTest, UnreadableHotfixListIsInternalError) {
  world_->WriteDescription({MakeFix(0, "HF-D", kOidA)});
  std::string xml;
  const std::string path = world_->ControllerFolder() + "\\hotfix.xml";
  ASSERT_TRUE(testsupport::ReadFileBytes(path, &xml));
  const size_t hash = xml.find("<Hash>1000</Hash>");
  ASSERT_NE(hash, std::string::npos);
  xml.replace(hash, 17, "<Hash></Hash>");  // an entry without a hash is refused
  ASSERT_TRUE(testsupport::WriteFileBytes(path, xml));

  Step("CreateSession", 0);
  ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn2", 0));
  std::string install = Step("Install", 1);
  EXPECT_THAT(install, HasSubstr("cannot read hotfix configuration from config.xml"));
  EXPECT_THAT(install, HasSubstr("can't get selected hotfix, try next time"));
  ASSERT_TRUE(runtest::RegDeleteValueOf(runtest::kSessionKey, "sn4"));
  std::string find = Step("FindNextHotFixToInstall", 1);
  EXPECT_THAT(find, HasSubstr("cannot read hotfix configuration from config.xml"));
  EXPECT_TRUE(world_->HasItem(kInternalError));
}

// A session store that refuses writes: the selection and the installation
// cannot record their progress, so they fail before anything is installed.
TEST_F(RunTest, StoreThatRefusesWritesFailsTheSteps) {
  world_->WriteDescription({MakeFix(0, "HF-W", kOidA)});
  StartAgent({{kOidA, "8.0.1.5", {}}});
  Step("CreateSession", 0);
  {
    sessiontest::ReadOnlySessionKey readOnly;
    ASSERT_TRUE(readOnly.Active());
    std::string find = Step("FindNextHotFixToInstall", 1);
    EXPECT_THAT(find, HasSubstr("cannot store updated list of processed hotfixes"));
  }
  EXPECT_FALSE(world_->HasItem(kSelectedHotfixIndex));
  ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn2", 0));
  {
    sessiontest::ReadOnlySessionKey readOnly;
    ASSERT_TRUE(readOnly.Active());
    std::string install = Step("Install", 1);
    EXPECT_THAT(install, HasSubstr("cannot store reboot request"));
    EXPECT_THAT(install, Not(HasSubstr("installed successfully")));
  }
  // The archive was unpacked; the installer never ran.
  EXPECT_THAT(world_->KitrunLog(), HasSubstr(" /J:"));
  EXPECT_THAT(world_->KitrunLog(), Not(HasSubstr(" /P:")));
  EXPECT_FALSE(world_->HasItem(kPostponedRebootRequest));
}

// An empty multi-fix: nothing to select, the final check passes at once.
TEST_F(RunTest, EmptyHotfixListIsFullyProcessed) {
  world_->WriteDescription({});
  StartAgent({});
  Step("CreateSession", 0);
  std::string trace = Step("FindNextHotFixToInstall", kSkip);
  EXPECT_THAT(trace, HasSubstr("no failed hotfixes detected, reporting success"));
  EXPECT_TRUE(world_->HasItem(kMultiFixProcessed));
  EXPECT_FALSE(world_->HasItem(kHotfixesFailed));
  EXPECT_EQ(List(), "<absent>");
  Step("GetSessionResult", 0);
}

// No agent: no hotfix can be judged, so nothing is decided and no outcome stored.
TEST_F(RunTest, AgentNotRunningIsDetectionProblem) {
  world_->WriteDescription({MakeFix(0, "HF-X", kOidA), MakeFix(1, "HF-Y", kOidB)});
  Step("CreateSession", 0);
  std::string trace = Step("FindNextHotFixToInstall", kSkip);
  EXPECT_THAT(trace, HasSubstr("cannot check: installed"));
  EXPECT_THAT(trace, HasSubstr("detection problem, try later"));
  EXPECT_THAT(trace, Not(HasSubstr("run final check")));
  for (int item : {kMultiFixProcessed, kHotfixesFailed, kSelectedHotfixIndex, kInternalError})
    EXPECT_FALSE(world_->HasItem(item)) << "sn" << item;
  Step("GetSessionResult", kRetryAtStartup);
}

// The unpack folder is the temporary folder as the system gives it (with its
// trailing backslash) followed by "\hotfix-" and 16 hex digits; the launcher
// receives exactly the two documented command lines, both with that folder.
TEST_F(RunTest, LauncherCommandLinesAsDocumented) {
  Fix f = MakeFix(4, "HF-C", kOidA);
  f.kit.record = false;
  world_->WriteDescription({f});
  Step("CreateSession", 0);
  ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn2", 4));
  std::string trace = Step("Install", 0);

  char temp[MAX_PATH + 1] = {};
  DWORD n = GetTempPathA(sizeof temp, temp);
  ASSERT_GT(n, 0u);
  ASSERT_EQ(temp[n - 1], '\\');
  const std::string launcher = world_->LauncherFolder() + "\\kitrun.exe";
  const std::string archive = world_->Root() + "\\kits\\HF-C.kit";
  std::string log = world_->KitrunLog();
  const std::string stem = std::string(temp, n) + "\\hotfix-";
  const size_t at = log.find(" /D:" + stem);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string folder = log.substr(at + 4, stem.size() + 16);
  EXPECT_EQ(folder.find_first_not_of("0123456789abcdef", stem.size()), std::string::npos) << folder;
  EXPECT_THAT(log, HasSubstr("cmdline: " + launcher + " /J:" + archive + " /D:" + folder +
                             " /E\r\n"));
  EXPECT_THAT(log, HasSubstr("cmdline: " + launcher + " /P:" + folder + " /OI /Q /NoReboot\r\n"));
  EXPECT_THAT(trace, HasSubstr("unpacking hotfix " + archive + " to " + folder));
}

}  // namespace
