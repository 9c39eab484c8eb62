// Install run with the store cut at each of its changes in turn (every later
// change refused, as a controller killed there leaves the registry): once the
// launcher has answered that the hotfix needs a restart, no cut loses that;
// the installer runs exactly when the attempt is recorded; a request of an
// earlier hotfix keeps its date and time; and an answer without a restart
// leaves the request items as they were before the step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "run_world.h"
#include "session_test_support.h"

namespace {

using runtest::Fix;
using runtest::RunWorld;

const char kOid[] = "1.3.6.1.4.1.7193.30.1";

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

struct CutCase {
  const char* name;
  int reboot;            // 1: the restart cannot be postponed
  DWORD result = 15;     // the launcher's answer
  bool standing = false; // a postponed request of an earlier hotfix stands
};

// The request that an earlier hotfix of the run recorded.
constexpr DWORD kStandingDate = 20260316;
constexpr DWORD kStandingTime = 100000;

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class InstallCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(InstallCutTest, NoCutLosesTheLaunchersRebootRequest) {
  const CutCase& c = GetParam();
  RunWorld world("cut");
  Fix f;
  f.index = 0;
  f.id = "HF-R";
  f.oid = kOid;
  f.reboot = c.reboot;
  f.kit.result = c.result;
  f.kit.record = false;
  world.WriteDescription({f});
  ASSERT_TRUE(runtest::CopyInto(testsupport::BinPath("cut_step.exe"), world.ControllerFolder()));
  const int asked = c.reboot ? 5 : 6;
  const int other = c.reboot ? 6 : 5;

  for (int cut = 0; cut < 300; ++cut) {
    SCOPED_TRACE("store cut at change " + std::to_string(cut));
    sessiontest::SessionKeyGuard::Clear();
    ASSERT_EQ(world.RunMode("CreateSession").exitCode, 0u);
    ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn2", 0));
    if (c.standing) {
      ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn6", 0));
      ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn7", kStandingDate));
      ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn8", kStandingTime));
    }
    const int launchedBefore = Count(world.KitrunLog(), " /P:");
    const testsupport::ProcessResult r = testsupport::RunProcess(
        testsupport::Quote(world.ControllerFolder() + "\\cut_step.exe") + " " +
        std::to_string(cut) + " Install");
    const std::string reached = sessiontest::Field(r.output, "cut");
    ASSERT_FALSE(reached.empty()) << r.output;
    const bool launched = Count(world.KitrunLog(), " /P:") > launchedBefore;

    const bool request = world.HasItem(5) || world.HasItem(6);
    if (request) {
      EXPECT_TRUE(world.HasItem(7));
      EXPECT_TRUE(world.HasItem(8));
    }
    if (launched && c.result == 15) {
      EXPECT_TRUE(request) << "the launcher's restart request was lost";
    }
    // The installer ran exactly when its attempt is recorded: a hotfix
    // whose installer never ran can still be installed in this run, one
    // whose installer ran is not installed again.
    std::string list;
    world.ProcessedList(list);
    EXPECT_EQ(launched, list == "0") << "processed list: " << list;
    if (c.standing) {
      DWORD date = 0, time = 0;
      EXPECT_TRUE(world.Item(7, date) && world.Item(8, time));
      EXPECT_EQ(date, kStandingDate);
      EXPECT_EQ(time, kStandingTime);
    }
    if (reached == "0") {
      if (c.result == 15) {
        EXPECT_EQ(r.exitCode, 0u);
        EXPECT_TRUE(world.HasItem(asked));
        EXPECT_EQ(world.HasItem(other), c.standing && other == 6);
      } else {
        // No reboot asked: the request items are as before the step.
        EXPECT_EQ(r.exitCode, c.result == 0 ? 0u : 1u);
        EXPECT_FALSE(world.HasItem(5));
        EXPECT_EQ(world.HasItem(6), c.standing);
        EXPECT_EQ(world.HasItem(7), c.standing);
        EXPECT_EQ(world.HasItem(8), c.standing);
      }
      return;
    }
  }
  FAIL() << "the step never went through";
}

INSTANTIATE_TEST_SUITE_P(Cut, InstallCutTest,
                         ::testing::Values(CutCase{"RebootCanBePostponed", 0},
                                           CutCase{"RebootCannotBePostponed", 1},
                                           CutCase{"RebootCannotBePostponedAfterAnother", 1, 15, true},
                                           CutCase{"Installed", 0, 0},
                                           CutCase{"InstalledAfterAnotherRequest", 1, 0, true},
                                           CutCase{"Failed", 1, 1603},
                                           CutCase{"AskedForARestartItCannotHave", 0, 3010}),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                           return info.param.name;
                         });

}  // namespace
