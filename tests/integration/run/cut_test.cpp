// Install run with the store cut at each of its changes in turn (every later
// change refused, as a controller killed there leaves the registry): once the
// launcher has answered that the hotfix needs a restart, no cut loses that.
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
  int reboot;  // 1: the restart cannot be postponed
};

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
  f.kit.result = 15;
  // With record off, the launcher has nothing to hand to an agent, and this test starts none.
  f.kit.record = false;
  world.WriteDescription({f});
  ASSERT_TRUE(runtest::CopyInto(testsupport::BinPath("cut_step.exe"), world.ControllerFolder()));
  // The two requests live in separate items: sn5 when the restart cannot be postponed, sn6 when it
  // can.
  const int asked = c.reboot ? 5 : 6;
  const int other = c.reboot ? 6 : 5;

  // 300 is only an upper bound. The loop normally ends at the first cut number that lies beyond
  // the last change Install makes.
  for (int cut = 0; cut < 300; ++cut) {
    SCOPED_TRACE("store cut at change " + std::to_string(cut));
    // Each round needs a fresh session, or items stored in the previous round would hide a loss.
    // sn2 is written by hand because no FindNextHotFixToInstall step runs before Install here.
    sessiontest::SessionKeyGuard::Clear();
    ASSERT_EQ(world.RunMode("CreateSession").exitCode, 0u);
    ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn2", 0));
    // kitrun.log grows over all rounds, so only a rise in the count shows that this round reached
    // the installing call.
    const int launchedBefore = Count(world.KitrunLog(), " /P:");
    const testsupport::ProcessResult r = testsupport::RunProcess(
        testsupport::Quote(world.ControllerFolder() + "\\cut_step.exe") + " " +
        std::to_string(cut) + " Install");
    const std::string reached = sessiontest::Field(r.output, "cut");
    ASSERT_FALSE(reached.empty()) << r.output;
    const bool launched = Count(world.KitrunLog(), " /P:") > launchedBefore;

    const bool request = world.HasItem(5) || world.HasItem(6);
    if (request) {
      // A cut may not leave a request stored without items 7 and 8.
      EXPECT_TRUE(world.HasItem(7));
      EXPECT_TRUE(world.HasItem(8));
    }
    if (launched) {
      EXPECT_TRUE(request) << "the launcher's restart request was lost";
    }
    // No change was refused, so this is the complete run and the exact item can be checked.
    if (reached == "0") {
      EXPECT_EQ(r.exitCode, 0u);
      EXPECT_TRUE(world.HasItem(asked));
      EXPECT_FALSE(world.HasItem(other));
      return;
    }
  }
  FAIL() << "the step never went through";
}

INSTANTIATE_TEST_SUITE_P(Cut, InstallCutTest,
                         ::testing::Values(CutCase{"RebootCanBePostponed", 0},
                                           CutCase{"RebootCannotBePostponed", 1}),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                           return info.param.name;
                         });

}  // namespace
