// The order of the session writes of the steps that store several values: the
// store is cut at each of its changes in turn (every later change refused, as
// a process killed there leaves it), and what is left must read correctly in
// the next step.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "controller/hotfix_install.h"
#include "controller/hotfix_selection.h"
#include "import_patch.h"
#include "controller/result_modes.h"
#include "session/session.h"
#include "session_test_support.h"

namespace {

using namespace sessiontest;

using Items = std::vector<std::pair<SessionItemId, int32_t>>;

// Stores `items` (and the list when given), runs `step` on the session loaded
// from them with the store cut at change 0, 1, 2, ... until the step goes
// through whole, and hands `check` the session loaded after each run.
template <class Step, class Check>
void ForEveryCut(const Items& items, const std::string& list, Step step, Check check) {
  SessionKeyGuard guard;
  for (int cut = 0; cut < 200; ++cut) {
    SCOPED_TRACE("store cut at change " + std::to_string(cut));
    SessionKeyGuard::Clear();
    for (const auto& [id, value] : items)
      ASSERT_TRUE(SetDword(SessionItemValueName(id), static_cast<uint32_t>(value)));
    if (!list.empty()) {
      ASSERT_TRUE(SetString(kProcessedListValueName, list));
    }
    Session session{Session::NoOpen{}};
    session.InitData();
    bool reached = false;
    {
      StoreCut storeCut(cut);
      ASSERT_TRUE(storeCut.Active());
      step(session);
      reached = storeCut.Reached();
    }
    Session next{Session::NoOpen{}};
    next.InitData();
    check(next, !reached);
    if (!reached) return;
  }
  FAIL() << "the step never went through";
}

constexpr int32_t kDate = 20260317;
constexpr int32_t kTime = 235959;

struct RequestCase {
  const char* name;
  Items before;
  SessionItemId marker;
};

// A reboot request is only ever stored with its date and time: a marker
// without them could never be dated before a boot, and would hold every later
// run at "waiting for reboot".
TEST(StoreOrderTest, RebootRequestMarkerNeverStandsWithoutItsDateAndTime) {
  const RequestCase cases[] = {
      {"cannot be postponed", {}, RebootRequest},
      {"can be postponed", {}, PostponedRebootRequest},
      {"after a postponed one",
       {{PostponedRebootRequest, 0}, {RebootRequestDate, 20260316}, {RebootRequestTime, 100000}},
       RebootRequest},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    ForEveryCut(
        c.before, "0",
        [&](Session& s) { RecordRebootRequest(s, c.marker, kDate, kTime); },
        [&](const Session& s, bool whole) {
          for (SessionItemId marker : {RebootRequest, PostponedRebootRequest}) {
            if (!s.items[marker].present) continue;
            EXPECT_TRUE(s.items[RebootRequestDate].present) << "sn" << marker;
            EXPECT_TRUE(s.items[RebootRequestTime].present) << "sn" << marker;
          }
          if (s.items[c.marker].present || whole) {
            EXPECT_TRUE(s.items[c.marker].present);
            EXPECT_EQ(s.items[RebootRequestDate].value, kDate);
            EXPECT_EQ(s.items[RebootRequestTime].value, kTime);
          }
        });
  }
}

// The outcome of the final check: no prefix of its writes reads as success
// when a hotfix failed, and the processed list is dropped only after the
// outcome stands (else the next selection offers every hotfix again).
TEST(StoreOrderTest, FinalOutcomeNeverReadsAsSuccessWhenAHotfixFailed) {
  for (bool failed : {true, false}) {
    SCOPED_TRACE(failed ? "a hotfix failed" : "all hotfixes done");
    ForEveryCut(
        {{SelectedHotfixIndex, 1}}, "0, 1",
        [&](Session& s) { RecordMultiFixOutcome(s, failed); },
        [&](const Session& s, bool whole) {
          const int result = GetSessionResult(s);
          if (failed) {
            EXPECT_NE(result, 0);
          }
          if (whole) {
            EXPECT_EQ(result, failed ? 1 : 0);
          }
          if (!s.processedHotfixes.present) {
            EXPECT_TRUE(s.items[MultiFixProcessed].present);
          }
        });
  }
}

}  // namespace
