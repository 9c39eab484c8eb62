// A whole multi-fix run, driven by the stand-in update agent, with patchwarden
// told by Wine that it runs on Windows XP or Server 2003.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "run_world.h"
#include "wine_version.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using runtest::Fix;
using runtest::kOidA;
using runtest::kOidB;
using runtest::kOidC;
using runtest::MakeFix;
using runtest::RunWorld;
using runtest::TraceTail;

constexpr DWORD kRetryAtStartup = 0x40000001;

// What GetVersionExA tells a program named `name`: the probe run under that name.
std::string VersionSeenBy(const std::string& name) {
  testsupport::ScratchDir dir("winver");
  if (!CopyFileA(testsupport::BinPath("winver_probe.exe").c_str(), dir.File(name).c_str(), FALSE)) return "(no copy)";
  testsupport::ProcessResult r = testsupport::RunProcess(testsupport::Quote(dir.File(name)));
  return r.exitCode == 0 ? r.output : "(failed)";
}

// One hotfix already installed, one whose product is older than its range,
// two that install, the second asking for a reboot that may be postponed:
// every step answers as on a current system, the run ends with "retry at next
// startup", and the next run finds the reboot still pending by the boot time
// that the performance counters give.
TEST(OlderSystemRun, WholeRunThenTheRebootIsAwaited) {
  const struct {
    const char* wine;
    const char* seen;  // major.minor and platform (2: NT)
  } cases[] = {{"winxp", "5.1 2\r\n"}, {"win2003", "5.2 2\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wine);
    testsupport::WineVersionFor version("patchwarden.exe", c.wine);
    ASSERT_TRUE(version.Set());
    ASSERT_EQ(VersionSeenBy("patchwarden.exe"), c.seen);

    RunWorld world("older");
    Fix installed = MakeFix(0, "HF-IN", kOidA);
    Fix tooNew = MakeFix(1, "HF-NA", kOidB);
    tooNew.verMin = "3.0";
    Fix reboot = MakeFix(5, "HF-B", kOidA);
    reboot.kit.result = 15;
    world.WriteDescription({installed, tooNew, MakeFix(2, "HF-A", kOidA), reboot});
    world.WriteStore({{kOidA, "8.0.1.5", {"HF-IN"}}, {kOidB, "2.5.0.0", {}}});
    ASSERT_TRUE(world.StartAgent());

    TraceTail tail;
    testsupport::ProcessResult r = world.RunKro("");
    EXPECT_EQ(r.exitCode, kRetryAtStartup) << r.output;
    EXPECT_THAT(r.output, HasSubstr("CreateSession            exit 0x00000000"));
    EXPECT_THAT(r.output, HasSubstr("GetSessionResult         exit 0x40000001"));
    EXPECT_THAT(r.output, HasSubstr("IfRestartDlg             exit 0x00000000"));
    std::string trace = tail.Text();
    EXPECT_THAT(trace, HasSubstr("selected hotfix id:    HF-A"));
    EXPECT_THAT(trace, HasSubstr("selected hotfix id:    HF-B"));
    EXPECT_THAT(trace, Not(HasSubstr("selected hotfix id:    HF-IN")));
    EXPECT_THAT(trace, Not(HasSubstr("selected hotfix id:    HF-NA")));
    EXPECT_THAT(trace, HasSubstr("no failed hotfixes detected, reporting success"));
    DWORD v = 0;
    EXPECT_TRUE(world.Item(6, v)) << "the postponed reboot request is recorded";

    tail.Mark();
    r = world.RunKro("");
    EXPECT_EQ(r.exitCode, kRetryAtStartup) << r.output;
    EXPECT_THAT(r.output, HasSubstr("CreateSession            exit 0x40000001"));
    trace = tail.Text();
    EXPECT_THAT(trace, HasSubstr("last boot date: "));
    EXPECT_THAT(trace, HasSubstr("last boot occured before reboot request"));
    EXPECT_THAT(trace, HasSubstr("waiting for postponed reboot, cannot continue"));
  }
  EXPECT_THAT(VersionSeenBy("patchwarden.exe"), Not(HasSubstr("5.")));
}

}  // namespace
