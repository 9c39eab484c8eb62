// Hotfix detection against the running stand-in agent, with policy stores of
// our own.
#include <gtest/gtest.h>

#include "agentlink/detection.h"
#include "detection_cases.h"
#include "standin_agent.h"
#include "trace_capture.h"

namespace {

using agentlinktest::DetectionCase;

// Gives each case its own product subtree, so cases that share one store cannot see each other's
// version or hotfix table. Index 0 becomes 1.3.6.1.4.1.7193.100 and index 8 becomes
// 1.3.6.1.4.1.7193.108.
std::string ProductOid(size_t index) { return "1.3.6.1.4.1.7193." + std::to_string(100 + index); }

// One store for the given cases, each under a product OID of its own.
std::string StoreFor(const std::vector<DetectionCase>& cases, bool agentVersion) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<policy>\n";
  if (agentVersion) xml += "  <var oid=\"1.3.6.1.4.1.7193.11.2.1\" type=\"string\">8.0.2.100</var>\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    const DetectionCase& c = cases[i];
    const std::string p = ProductOid(i);
    // Null leaves the variable out, while an empty string writes a variable with no text.
    // Detection answers these two situations differently.
    if (c.productVersion != nullptr)
      xml += "  <var oid=\"" + p + ".2.1\" type=\"string\">" + c.productVersion + "</var>\n";
    if (c.tableColumns > 0) {
      xml += "  <table oid=\"" + p + ".2.9.10\">\n    <column name=\"Name\" type=\"string\"/>\n";
      if (c.tableColumns > 1) xml += "    <column name=\"Id\" type=\"string\"/>\n";
      if (c.tableColumns == 1) xml += "    <row><cell>name</cell></row>\n";
      // Each id row carries two cells, so a case with fewer than two columns has to leave ids
      // empty.
      for (const auto& id : c.ids) xml += "    <row><cell>name</cell><cell>" + id + "</cell></row>\n";
      xml += "  </table>\n";
    }
  }
  return xml + "</policy>\n";
}

// The product OID comes from the position in the vector, so this must be the same vector, in the
// same order, that StoreFor received.
void RunCases(const std::vector<DetectionCase>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const DetectionCase& c = cases[i];
    SCOPED_TRACE(c.name);
    HotFixRecord hotfix;
    hotfix.Index = 1;
    hotfix.Id = c.id;
    hotfix.OID = ProductOid(i);
    hotfix.VerMin = c.verMin;
    hotfix.VerMax = c.verMax;
    // A capture for each case keeps a message logged by an earlier case from satisfying the check
    // below.
    agentlinktest::LogCapture log;
    bool installed = false;
    EXPECT_EQ(IsHotFixInstalled(hotfix, installed), c.installedAnswered);
    EXPECT_EQ(installed, c.installed);
    // Starting from true shows whether a call that gives no answer leaves the caller's flag alone.
    bool notApplicable = true;
    EXPECT_EQ(IsHotFixNotApplicable(notApplicable, hotfix), c.applicabilityAnswered);
    EXPECT_EQ(notApplicable, c.notApplicable);
    EXPECT_TRUE(log.Has(c.message)) << c.message;
    // A false answer must come from detection's own checks, not from an exception caught on the
    // way.
    EXPECT_FALSE(log.Has("exception in kavo handler"));
  }
}

TEST(DetectionWithStandInAgent, ResultTable) {
  // The agent version is a single variable for the whole store, so cases with and without it need
  // separate stores and separate agent runs.
  std::vector<DetectionCase> withAgentVersion, withoutAgentVersion;
  for (const DetectionCase& c : agentlinktest::DetectionCases())
    (c.agentVersion ? withAgentVersion : withoutAgentVersion).push_back(c);
  {
    agentlinktest::StandInAgent agent(StoreFor(withAgentVersion, true));
    ASSERT_TRUE(agent.Started());
    RunCases(withAgentVersion);
  }
  {
    agentlinktest::StandInAgent agent(StoreFor(withoutAgentVersion, false));
    ASSERT_TRUE(agent.Started());
    RunCases(withoutAgentVersion);
  }
}

TEST(DetectionWithStandInAgent, HotfixRecordedByTheLauncherIsSeen) {
  std::vector<DetectionCase> cases{agentlinktest::DetectionCases()[8]};  // id not in the list
  agentlinktest::StandInAgent agent(StoreFor(cases, true));
  ASSERT_TRUE(agent.Started());
  HotFixRecord hotfix;
  hotfix.Id = "KB1";
  hotfix.OID = ProductOid(0);
  bool installed = false;
  ASSERT_TRUE(IsHotFixInstalled(hotfix, installed));
  EXPECT_FALSE(installed);
  // What the package launcher does after an installation.
  testsupport::ProcessResult r = agent.Client("/AddRow:" + ProductOid(0) + ".2.9.10 /Cell:name /Cell:KB1");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  // The same record is asked about again while the agent keeps running, so the answer has to
  // reflect the row just added.
  ASSERT_TRUE(IsHotFixInstalled(hotfix, installed));
  EXPECT_TRUE(installed);
}

TEST(DetectionWithStandInAgent, NoAgentOnThePipe) {
  // Points the client at a fresh pipe name on which this test starts no agent.
  SetEnvironmentVariableA("KAVO_PIPE", agentlinktest::UniquePipeName().c_str());
  agentlinktest::LogCapture log;
  HotFixRecord hotfix;
  hotfix.Id = "KB1";
  hotfix.OID = ProductOid(0);
  bool installed = false, notApplicable = true;
  EXPECT_FALSE(IsHotFixInstalled(hotfix, installed));
  EXPECT_FALSE(IsHotFixNotApplicable(notApplicable, hotfix));
  EXPECT_FALSE(installed);
  EXPECT_TRUE(notApplicable);
  auto messages = log.Messages();
  // One message from each of the two detection calls.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "exception in kavo handler"), 2);
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  SetEnvironmentVariableA("KAVO_PIPE", nullptr);
}

}  // namespace
