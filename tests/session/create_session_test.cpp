// The CreateSession mode's decisions, from the stored items of a session that
// has just been created (or only reopened).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "session/create_session.h"
#include "base/exit_codes.h"
#include "session/session.h"
#include "session_test_support.h"

using namespace sessiontest;

namespace {

// Dates are packed as yyyymmdd integers, so a plain number comparison puts them in calendar order:
// 20000101 lies before 20991231.
constexpr int32_t kPastDate = 20000101;    // before any boot of this machine
constexpr int32_t kFutureDate = 20991231;  // after it

// One row of the decision table. The first group of fields is the state that CreateSession finds,
// and the fields from exitCode on are what it must return, trace and leave behind in the store.
struct CreateCase {
  const char* name;
  bool created;
  bool changed;
  std::vector<SessionItemId> markers;  // present, value 0
  int32_t requestDate;                 // 0: items 7 and 8 absent
  bool readOnly;                       // the store refuses every write
  uint32_t exitCode;
  std::vector<std::string> messages;   // in this order
  std::vector<int> presentAfter;       // items 5-9 present in the store afterwards
  bool listAfter;                      // "snl0" present afterwards
};


// The session is put together by hand for each row, so that every combination of created, changed,
// markers and request date can be tried without a real opening or a real reboot. The same marker
// can give opposite results: RebootRequest dated 20000101 counts as served, so items 5, 7 and 8
// are removed and the result is kExitOk, while dated 20991231 they stay and the result is
// kExitRetryAtStartup.
TEST(CreateSessionTest, DecisionTable) {
  // Some rows fix what wins when conditions meet. With both reboots pending, the last message
  // names the plain one and not the postponed one. A KroRestart marker turns a pending reboot into
  // kExitSkip, yet keeps items 5, 7 and 8. A reset that the store refuses ends in
  // kExitRetryAtStartup.
  const CreateCase cases[] = {
      {"only reopened", false, false, {RebootRequest}, kPastDate, false, kExitRetryAtStartup,
       {"session was not created just opened, cannot continue"}, {5, 7, 8}, true},
      {"nothing pending", true, false, {}, 0, false, kExitOk,
       {"config: (8.3.120, ID1)", "session created"}, {}, true},
      {"description changed", true, true, {}, 0, false, kExitOk,
       {"config.xml has changed from (8.3.120, ID1) to (8.3.121, ID2)",
        "reset expired persistent data", "session created"}, {}, false},
      {"rebooted after the request", true, false, {RebootRequest}, kPastDate, false, kExitOk,
       {"clean up persistent data after reboot", "session created"}, {}, true},
      {"rebooted after a postponed request", true, true, {PostponedRebootRequest}, kPastDate, false,
       kExitOk, {"reset expired persistent data", "clean up persistent data after reboot",
                 "session created"}, {}, false},
      {"reboot pending", true, false, {RebootRequest}, kFutureDate, false, kExitRetryAtStartup,
       {"last boot occured before reboot request", "waiting for reboot, cannot continue"},
       {5, 7, 8}, true},
      {"postponed reboot pending", true, false, {PostponedRebootRequest}, kFutureDate, false,
       kExitRetryAtStartup, {"waiting for postponed reboot, cannot continue"}, {6, 7, 8}, true},
      {"both reboots pending", true, false, {RebootRequest, PostponedRebootRequest}, kFutureDate,
       false, kExitRetryAtStartup, {"waiting for reboot, cannot continue"}, {5, 6, 7, 8}, true},
      {"request without date", true, false, {RebootRequest}, 0, false, kExitRetryAtStartup,
       {"cannot get reboot request date", "waiting for reboot, cannot continue"}, {5}, true},
      {"agent restarted, reboot pending", true, false, {RebootRequest, KroRestart}, kFutureDate,
       false, kExitSkip, {"renew session after KRO restart", "session created"}, {5, 7, 8}, true},
      {"agent restarted, rebooted since", true, false, {RebootRequest, KroRestart}, kPastDate,
       false, kExitSkip,
       {"clean up persistent data after reboot", "renew session after KRO restart",
        "session created"}, {}, true},
      {"list cannot be reset", true, true, {}, 0, true, kExitRetryAtStartup,
       {"reset expired persistent data", "cannot reset list of processed hotfixes"}, {}, true},
      {"restart marker cannot be reset", true, false, {KroRestart}, 0, true, kExitRetryAtStartup,
       {"renew session after KRO restart", "cannot reset KRO restart flag"}, {9}, true},
      {"reboot items cannot be reset", true, false, {RebootRequest}, kPastDate, true,
       kExitRetryAtStartup,
       {"clean up persistent data after reboot", "some data cannot be reset",
        "waiting for reboot, cannot continue"}, {5, 7, 8}, true},
      {"postponed reboot items cannot be reset", true, false, {PostponedRebootRequest}, kPastDate,
       true, kExitRetryAtStartup,
       {"clean up persistent data after reboot", "some data cannot be reset",
        "waiting for postponed reboot, cannot continue"}, {6, 7, 8}, true},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so it is built before the row's first write and destroyed after
    // the row's last check.
    SessionKeyGuard guard;
    Session session{Session::NoOpen{}};
    session.isOpen = true;
    session.isCreated = c.created;
    session.configChanged = c.changed;
    session.curConfigVersion = "8.3.120";
    session.curConfigId = "ID1";
    // The new version and id follow from the changed flag, so the two cannot contradict each other
    // and match the text "from (8.3.120, ID1) to (8.3.121, ID2)" that the changed row expects.
    session.newConfigVersion = c.changed ? "8.3.121" : "8.3.120";
    session.newConfigId = c.changed ? "ID2" : "ID1";
    // These assignments have to reach the store before writes are refused below, because the
    // read-only rows expect the markers to be present there afterwards.
    for (SessionItemId id : c.markers) session.items[id] = {true, 0};
    if (c.requestDate != 0) {
      session.items[RebootRequestDate] = {true, c.requestDate};
      session.items[RebootRequestTime] = {true, 120000};
    }
    // A list is stored for every row, so that its absence afterwards proves a deletion and does
    // not just show that none was there.
    ASSERT_TRUE(session.SetProcessedHotfixes({0, 2}));

    uint32_t code = 0;
    TraceCapture trace;
    {
      // Writes are refused just for the duration of the call: the setup above needs a writable
      // key, and the block ends before the checks. The rows that ask for this stand last in the
      // table because GTEST_SKIP leaves the whole test, so the eleven others have been checked by
      // then.
      std::optional<ReadOnlySessionKey> readOnly;
      if (c.readOnly) {
        readOnly.emplace();
        if (!readOnly->Active()) GTEST_SKIP() << "writes to the key are not refused";
      }
      code = CreateSession(session);
    }
    EXPECT_EQ(code, c.exitCode);
    const auto lines = trace.Lines(GetCurrentProcessId());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "CreateSession");
    const auto messages = trace.Messages(GetCurrentProcessId());
    EXPECT_TRUE(InOrder(messages, c.messages));
    // The last message names the decision.
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), c.messages.back());
    // Both directions are checked. With {5, 7, 8} expected, sn5, sn7 and sn8 must exist, and sn6
    // and sn9 must not.
    for (int i = kFirstPersistentItem; i < kSessionItemCount; ++i) {
      const bool expected =
          std::find(c.presentAfter.begin(), c.presentAfter.end(), i) != c.presentAfter.end();
      EXPECT_EQ(GetValue("sn" + std::to_string(i)).has_value(), expected) << "sn" << i;
    }
    EXPECT_EQ(GetValue("snl0").has_value(), c.listAfter);
  }
}

}  // namespace
