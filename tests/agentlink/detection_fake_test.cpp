// Hotfix detection against the fake agent: every situation of the result table.
#include <gtest/gtest.h>

#include "agentlink/core/agent_api.h"
#include "agentlink/detection.h"
#include "detection_cases.h"
#include "fake_agent.h"
#include "trace_capture.h"

namespace {

using agentlinktest::DetectionCase;
using agentlinktest::kProductOid;

// Puts the variables of one case into the fake's store. Whatever the case lacks gets no entry,
// which the fake's default handler reports as a missing variable rather than as an empty value.
void FillStore(fake::Agent& agent, const DetectionCase& c) {
  const std::string p = kProductOid;
  if (c.agentVersion) agent.store["1.3.6.1.4.1.7193.11.2.1"] = fake::Value::Str("8.0.2.100");
  if (c.productVersion != nullptr) agent.store[p + ".2.1"] = fake::Value::Str(c.productVersion);
  if (c.tableColumns > 0) {
    fake::Value table = fake::Value::Table(static_cast<uint32_t>(c.tableColumns));
    // The row has as many cells as the table has columns. The fake's serialized form stores no
    // length per row, so a mismatch would shift everything read after it.
    if (c.tableColumns == 1) table.rows.push_back({std::string("name")});
    for (const auto& id : c.ids) table.rows.push_back({std::string("name"), id});
    agent.store[p + ".2.9.10"] = table;
  }
}

HotFixRecord Hotfix(const DetectionCase& c) {
  HotFixRecord h;
  h.Index = 1;
  h.Id = c.id;
  h.OID = kProductOid;
  h.VerMin = c.verMin;
  h.VerMax = c.verMax;
  return h;
}

TEST(DetectionWithFakeAgent, ResultTable) {
  for (const DetectionCase& c : agentlinktest::DetectionCases()) {
    SCOPED_TRACE(c.name);
    // A new agent for each case starts with an empty store and no recorded calls, so the counts
    // below belong to this case alone.
    fake::Agent agent;
    FillStore(agent, c);
    agentlinktest::LogCapture log;
    HotFixRecord hotfix = Hotfix(c);
    bool installed = false;
    EXPECT_EQ(IsHotFixInstalled(hotfix, installed), c.installedAnswered);
    EXPECT_EQ(installed, c.installed);
    bool notApplicable = true;
    EXPECT_EQ(IsHotFixNotApplicable(notApplicable, hotfix), c.applicabilityAnswered);
    EXPECT_EQ(notApplicable, c.notApplicable);
    EXPECT_TRUE(log.Has(c.message)) << c.message;
    // Each call builds its own connection and leaves nothing behind.
    EXPECT_EQ(agent.Count("KAVORegisterModule"), 2);
    // Two detection calls ran, so each teardown function is expected twice.
    EXPECT_EQ(agent.Count("KAVOUnregisterModule"), 2);
    EXPECT_EQ(agent.Count("KAVOUninitialize"), 2);
    // Detection gets its answers from the requests it sends and does not need the loop that
    // receives incoming messages.
    EXPECT_FALSE(agent.Called("KAVORunMessagePump"));
    EXPECT_EQ(agent.OpenObjects(), 0);
  }
}

// Compares the complete log, so order and extra lines matter too. The table holds KB0, KB1 and
// KB2, and KB2 is absent from the log because the search stops at KB1.
TEST(DetectionWithFakeAgent, LogOfAnInstalledHotfix) {
  fake::Agent agent;
  FillStore(agent, agentlinktest::DetectionCases()[7]);  // id in the list
  agentlinktest::LogCapture log;
  bool installed = false;
  ASSERT_TRUE(IsHotFixInstalled(Hotfix(agentlinktest::DetectionCases()[7]), installed));
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "IsHotFixInstalled", "KAVO version from policy: 8.0.2.100",
                                "product oid: 1.3.6.1.4.1.7193.20", "hotfix found: KB0", "hotfix found: KB1",
                                "found, break search loop", "hotfix is installed"}));
}

TEST(DetectionWithFakeAgent, ConnectionFailureIsCaught) {
  // Fails one connection step at a time, so teardown is checked from three different depths.
  for (const char* failing : {"KAVOInitialize", "KAVORegisterModule", "KAVOInitMessagePump"}) {
    SCOPED_TRACE(failing);
    fake::Agent agent;
    agent.store["1.3.6.1.4.1.7193.11.2.1"] = fake::Value::Str("8.0.2.100");
    // No failAfter entry is set, so the named function fails on both detection calls.
    agent.fail[failing] = 0x84000007;
    agentlinktest::LogCapture log;
    bool installed = false, notApplicable = true;
    HotFixRecord hotfix;
    hotfix.Id = "KB1";
    hotfix.OID = kProductOid;
    EXPECT_FALSE(IsHotFixInstalled(hotfix, installed));
    EXPECT_FALSE(IsHotFixNotApplicable(notApplicable, hotfix));
    EXPECT_FALSE(installed);
    EXPECT_TRUE(notApplicable);
    auto messages = log.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "exception in kavo handler"), 2);
    // A failed KAVOInitialize must not be paired with KAVOUninitialize: 2 = 0 + 2. If a later step
    // fails, initialization had succeeded and has to be undone both times: 2 = 2 + 0.
    EXPECT_EQ(agent.Count("KAVOInitialize"), agent.Count("KAVOUninitialize") + (agent.fail.count("KAVOInitialize") ? 2 : 0));
  }
}

// An agent library that lacks a function: detection answers false and leaves
// the flag, whether the gap is met while connecting or while reading.
TEST(DetectionWithFakeAgent, MissingLibraryFunction) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*breakIt)();
    bool installedAnswered;
    bool applicabilityAnswered;
    const char* message;
  };
  const Case cases[] = {
      {"while connecting", [] { FAKE_MISSING("KAVO32.dll", KAVOInitMessagePump); }, false, false,
       "exception in kavo handler"},
      {"while reading the table", [] { FAKE_MISSING("ZORTAPI.dll", PlxGetCellStringA); }, false, true,
       "cannot get list of installed hotfixes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Agent agent;
    FillStore(agent, agentlinktest::DetectionCases()[7]);  // id in the list
    // Must follow the construction of the agent, whose constructor assigns the import pointers and
    // could undo a gap made earlier.
    c.breakIt();
    agentlinktest::LogCapture log;
    HotFixRecord hotfix = Hotfix(agentlinktest::DetectionCases()[7]);
    bool installed = false, notApplicable = true;
    EXPECT_EQ(IsHotFixInstalled(hotfix, installed), c.installedAnswered);
    EXPECT_FALSE(installed);
    EXPECT_EQ(IsHotFixNotApplicable(notApplicable, hotfix), c.applicabilityAnswered);
    // Without an answer the flag keeps its start value true. With an answer it becomes false,
    // because this case sets no version bounds and the hotfix is applicable.
    EXPECT_EQ(notApplicable, !c.applicabilityAnswered);
    EXPECT_TRUE(log.Has(c.message)) << c.message;
    EXPECT_EQ(agent.Count("KAVOUninitialize"), 2);
    // Handles opened before the gap was met must have been closed as well.
    EXPECT_EQ(agent.OpenObjects(), 0);
  }
}

// A null connection is refused with false, and the output arguments keep what the caller put
// there.
TEST(DetectionWithFakeAgent, HelpersRefuseANullConnection) {
  std::string version = "keep";
  std::vector<std::string> ids{"keep"};
  EXPECT_FALSE(ReadVersionFromPolicy(nullptr, kProductOid, version));
  EXPECT_FALSE(ReadInstalledHotfixes(nullptr, kProductOid, ids));
  EXPECT_EQ(version, "keep");
  EXPECT_EQ(ids, std::vector<std::string>{"keep"});
}

}  // namespace
