// Runs driven by the stand-in update agent, kroagent: a whole multi-fix run,
// the agent dying while the launcher works, and a launcher folder whose name
// has blanks in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_world.h"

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
constexpr DWORD kRetryAtOnce = 0x80000001;


// Waits until the trace holds `text` (a step whose agent has gone).
bool WaitForTrace(const TraceTail& tail, const std::string& text, DWORD limitMs) {
  for (DWORD waited = 0; waited < limitMs; waited += 200) {
    if (tail.Text().find(text) != std::string::npos) return true;
    Sleep(200);
  }
  return false;
}

// One hotfix already installed, one whose product is older than its range,
// two that install: the agent runs every step and ends with success.
TEST(KroRun, WholeRunSucceeds) {
  RunWorld world("kro");
  Fix installed = MakeFix(0, "HF-IN", kOidA);
  Fix tooNew = MakeFix(1, "HF-NA", kOidB);
  tooNew.verMin = "3.0";
  world.WriteDescription({installed, tooNew, MakeFix(2, "HF-A", kOidA), MakeFix(5, "HF-B", kOidA)});
  world.WriteStore({{kOidA, "8.0.1.5", {"HF-IN"}}, {kOidB, "2.5.0.0", {}}});
  ASSERT_TRUE(world.StartAgent());

  TraceTail tail;
  testsupport::ProcessResult r = world.RunKro("");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_THAT(r.output, HasSubstr("CreateSession            exit 0x00000000"));
  EXPECT_THAT(r.output, HasSubstr("GetSessionResult         exit 0x00000000"));
  std::string trace = tail.Text();
  EXPECT_THAT(trace, HasSubstr("selected hotfix id:    HF-A"));
  EXPECT_THAT(trace, HasSubstr("selected hotfix id:    HF-B"));
  EXPECT_THAT(trace, Not(HasSubstr("selected hotfix id:    HF-IN")));
  EXPECT_THAT(trace, Not(HasSubstr("selected hotfix id:    HF-NA")));
  EXPECT_THAT(trace, HasSubstr("no failed hotfixes detected, reporting success"));
  EXPECT_THAT(trace, Not(HasSubstr("KRO restart detected")));
  DWORD v = 0;
  EXPECT_TRUE(world.Item(0, v));
  EXPECT_FALSE(world.Item(1, v));
}

// The update agent exits while kitrun is still installing: Install notices
// it, records KroRestart and answers 11038; the result is "retry at once"
// and the next agent's CreateSession renews the session.
TEST(KroRun, AgentKilledDuringInstallation) {
  RunWorld world("krokill");
  Fix slow = MakeFix(0, "HF-SLOW", kOidA);
  slow.kit.delayMs = 3000;
  world.WriteDescription({slow, MakeFix(1, "HF-NEXT", kOidA)});
  world.WriteStore({{kOidA, "8.0.1.5", {}}});
  ASSERT_TRUE(world.StartAgent());

  TraceTail tail;
  testsupport::Child kro;
  ASSERT_TRUE(kro.Start(world.KroCommand("")));
  // Kill the agent once the launcher is installing.
  bool installing = false;
  for (int i = 0; i < 600 && !installing; ++i) {
    installing = world.KitrunLog().find(" /P:") != std::string::npos;
    if (!installing) Sleep(100);
  }
  ASSERT_TRUE(installing) << tail.Text();
  kro.Kill();
  ASSERT_TRUE(WaitForTrace(tail, "KRO restart detected, exit", 60000)) << tail.Text();
  // Give the controller a moment to store the marker after the line.
  DWORD v = 0;
  for (int i = 0; i < 50 && !world.Item(9, v); ++i) Sleep(100);
  EXPECT_TRUE(world.Item(9, v));
  std::string trace = tail.Text();
  EXPECT_THAT(trace, HasSubstr("parent KRO: not found"));
  EXPECT_THAT(trace, Not(HasSubstr("installed successfully")));
  // The installation itself went through: the policy lists the hotfix.
  testsupport::ProcessResult table = world.GetPolicy(std::string(kOidA) + ".2.9.10");
  EXPECT_THAT(table.output, HasSubstr("HF-SLOW"));

  // A new agent asks for the result (its step opens a new session: the agent
  // that owned the old one is gone).
  tail.Mark();
  testsupport::ProcessResult result = world.RunKro("/Only:GetSessionResult");
  EXPECT_EQ(result.exitCode, kRetryAtOnce) << result.output;
  EXPECT_THAT(tail.Text(), HasSubstr("KRO restart detected, re-try at once"));

  tail.Mark();
  testsupport::ProcessResult renewed = world.RunKro("/Only:CreateSession");
  EXPECT_EQ(renewed.exitCode, kSkip) << renewed.output;
  EXPECT_THAT(tail.Text(), HasSubstr("renew session after KRO restart"));
  EXPECT_FALSE(world.Item(9, v));

  // The next agent goes on with the rest of the multi-fix.
  tail.Mark();
  testsupport::ProcessResult rest = world.RunKro("");
  EXPECT_EQ(rest.exitCode, 0u) << rest.output;
  EXPECT_THAT(tail.Text(), HasSubstr("selected hotfix id:    HF-NEXT"));
  EXPECT_THAT(tail.Text(), Not(HasSubstr("selected hotfix id:    HF-SLOW")));
}

// /ExitBefore: the agent goes away between two steps; the step it would have
// run next is never started.
TEST(KroRun, ExitBeforeAStepStartsNoController) {
  RunWorld world("kroexit");
  world.WriteDescription({MakeFix(0, "HF-A", kOidA), MakeFix(1, "HF-B", kOidA)});
  world.WriteStore({{kOidA, "8.0.1.5", {}}});
  ASSERT_TRUE(world.StartAgent());

  TraceTail tail;
  testsupport::ProcessResult r = world.RunKro("/ExitBefore:Install:2");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_THAT(r.output, HasSubstr("step  7: Install                  not started; the agent exits now"));
  EXPECT_THAT(r.output, Not(HasSubstr("IfRebootRequired")));
  std::string trace = tail.Text();
  EXPECT_THAT(trace, HasSubstr("installing: HF-A"));
  EXPECT_THAT(trace, HasSubstr("selected hotfix id:    HF-B"));
  EXPECT_THAT(trace, Not(HasSubstr("installing: HF-B")));
}

// The launcher sits in a folder with blanks in its name, next to a planted
// C:\Program.exe: the launcher itself must run, with the command lines as
// documented (unquoted), and C:\Program.exe must not.
TEST(LauncherPath, FolderWithBlanksDoesNotRunProgramExe) {
  const std::string folder =
      "C:\\Program Files\\pw launcher " + std::to_string(GetCurrentProcessId());
  const std::string planted = "C:\\Program.exe";
  const std::string plantedLog = "C:\\kitrun.log";
  ASSERT_EQ(GetFileAttributesA(planted.c_str()), INVALID_FILE_ATTRIBUTES)
      << "a C:\\Program.exe is already there";
  DeleteFileA(plantedLog.c_str());
  ASSERT_TRUE(CopyFileA(testsupport::BinPath("kitrun.exe").c_str(), planted.c_str(), TRUE));
  {
    RunWorld world("blanks", folder);
    Fix f = MakeFix(0, "HF-SP", kOidA);
    world.WriteDescription({f});
    world.WriteStore({{kOidA, "8.0.1.5", {}}});
    ASSERT_TRUE(world.StartAgent());
    TraceTail tail;
    EXPECT_EQ(world.RunMode("CreateSession").exitCode, 0u);
    EXPECT_EQ(world.RunMode("FindNextHotFixToInstall").exitCode, 0u);
    EXPECT_EQ(world.RunMode("Install").exitCode, 0u) << tail.Text();
    std::string log = world.KitrunLog();
    EXPECT_THAT(log, HasSubstr("cmdline: " + folder + "\\kitrun.exe /J:"));
    EXPECT_THAT(log, HasSubstr("cmdline: " + folder + "\\kitrun.exe /P:"));
    EXPECT_EQ(world.RunMode("FindNextHotFixToInstall").exitCode, kSkip);
    EXPECT_THAT(tail.Text(), HasSubstr("no failed hotfixes detected, reporting success"));
  }
  EXPECT_EQ(GetFileAttributesA(plantedLog.c_str()), INVALID_FILE_ATTRIBUTES)
      << "C:\\Program.exe was started";
  DeleteFileA(planted.c_str());
  DeleteFileA(plantedLog.c_str());
}

}  // namespace
