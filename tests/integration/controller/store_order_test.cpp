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

struct AttemptCase {
  const char* name;
  Items before;  // a request that an earlier hotfix of the run recorded, or none
  uint32_t reboot;
};

// The attempt to install a hotfix stands for the reboot that its Reboot field
// names until the launcher answers; an answer without a reboot takes back what
// the attempt stored. No cut leaves a marker without its date and time, or
// re-dates a request that stood before, and the whole of both leaves the
// request items as they were, with the hotfix processed.
TEST(StoreOrderTest, AssumedRebootRequestIsTakenBackWhole) {
  const Items standing = {
      {PostponedRebootRequest, 0}, {RebootRequestDate, 20260316}, {RebootRequestTime, 100000}};
  const AttemptCase cases[] = {
      {"no request, reboot can be postponed", {}, 0},
      {"no request, reboot cannot be postponed", {}, 1},
      {"postponed request stands, reboot can be postponed", standing, 0},
      {"postponed request stands, reboot cannot be postponed", standing, 1},
  };
  for (const AttemptCase& c : cases) {
    SCOPED_TRACE(c.name);
    HotFixRecord hotfix;
    hotfix.Index = 3;
    hotfix.Reboot = c.reboot;
    ForEveryCut(
        c.before, "0",
        [&](Session& s) {
          AssumedRequest assumed;
          if (RecordAttempt(s, hotfix, assumed)) WithdrawRebootRequest(s, assumed);
        },
        [&](const Session& s, bool whole) {
          for (SessionItemId marker : {RebootRequest, PostponedRebootRequest}) {
            if (!s.items[marker].present) continue;
            EXPECT_TRUE(s.items[RebootRequestDate].present) << "sn" << marker;
            EXPECT_TRUE(s.items[RebootRequestTime].present) << "sn" << marker;
          }
          for (const auto& [id, value] : c.before) {
            EXPECT_TRUE(s.items[id].present) << "sn" << id;
            EXPECT_EQ(s.items[id].value, value) << "sn" << id;
          }
          if (whole) {
            EXPECT_TRUE(s.IsProcessed(3));
            for (SessionItemId id :
                 {RebootRequest, PostponedRebootRequest, RebootRequestDate, RebootRequestTime}) {
              bool before = false;
              for (const auto& item : c.before) before = before || item.first == id;
              EXPECT_EQ(s.items[id].present, before) << "sn" << id;
            }
          }
        });
  }
}

// A failure that the final check reported stays reported for the session:
// a later final check of the same session that passes does not turn it
// into a success.
TEST(StoreOrderTest, FailureOnceReportedStaysReported) {
  SessionKeyGuard guard;
  SessionKeyGuard::Clear();
  Session session{Session::NoOpen{}};
  session.InitData();
  RecordMultiFixOutcome(session, true);
  RecordMultiFixOutcome(session, false);
  Session next{Session::NoOpen{}};
  next.InitData();
  EXPECT_EQ(GetSessionResult(next), 1u);
  EXPECT_TRUE(next.items[HotfixesFailed].present);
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
