// Steps whose store fails (the session key can be read but not written): the
// session is still reopened, the failure is in the trace log, and the exit
// code is the one of a successful store.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "session_test_support.h"

namespace ctltest {
namespace {

struct StoreFailureCase {
  const char* name;
  std::string args;
  DWORD exitCode;
  std::vector<std::string> messages;
  std::string failure;  // among them: the failure of the store
  int item;  // the item that the step would have stored
};
void PrintTo(const StoreFailureCase& c, std::ostream* os) { *os << c.name; }

class ControllerStoreFailureTest : public ControllerTest, public ::testing::WithParamInterface<StoreFailureCase> {};

TEST_P(ControllerStoreFailureTest, FailedStoreIsLoggedAndTheAnswerStands) {
  const StoreFailureCase& c = GetParam();
  OwnSession(folder_);
  RunResult run;
  {
    sessiontest::ReadOnlySessionKey readOnly;
    ASSERT_TRUE(readOnly.Active()) << "the session key cannot be made read-only here";
    run = Controller(c.args);
  }
  ASSERT_TRUE(run.started);
  EXPECT_EQ(Hex(run.exitCode), Hex(c.exitCode)) << run.output;
  EXPECT_TRUE(InOrder(run.messages, c.messages));
  EXPECT_TRUE(run.HasMessage(c.failure));
  bool reopened = false;
  for (const std::string& m : run.messages) reopened = reopened || m.rfind("open current session: ", 0) == 0;
  EXPECT_TRUE(reopened) << ::testing::PrintToString(run.messages);
  EXPECT_FALSE(GetType(Item(c.item)).has_value()) << Item(c.item);

  // Once the key can be written again, the same step stores its item.
  const RunResult again = Controller(c.args);
  EXPECT_EQ(Hex(again.exitCode), Hex(c.exitCode));
  EXPECT_EQ(GetDword(Item(c.item)), std::optional<DWORD>(0));
  EXPECT_FALSE(again.HasMessage(c.failure));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ControllerStoreFailureTest,
    ::testing::Values(
        StoreFailureCase{"PrologResult", "HandlePrologResult /Code:4d", 0,
                         {"cannot set prolog executed", "prolog result: 0000004d"}, "cannot set prolog executed",
                         3},
        StoreFailureCase{"UnknownMode", "NoSuchMode", kRetryAtStartup,
                         {"no controller handler for mode Unknown", "cannot store internal error"},
                         "cannot store internal error", 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ctltest
