// Product processes register one fixed module OID each time they connect:
// several at once must each get every answer of their own.
#include <gtest/gtest.h>

#include <vector>

#include "agent_test_support.h"

using namespace agenttest;

namespace {

constexpr const char* kStore =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<policy>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.11.2.1\" type=\"string\">8.0.2.100</var>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.20.2.1\" type=\"string\">6.0.4.1212</var>\n"
    "  <table oid=\"1.3.6.1.4.1.7193.20.2.9.10\">\n"
    "    <column name=\"Name\" type=\"string\"/>\n"
    "    <column name=\"Id\" type=\"string\"/>\n"
    "    <row><cell>Network fix</cell><cell>HF-6.0.4-0001</cell></row>\n"
    "  </table>\n"
    "</policy>\n";

TEST(AgentSharedNameTest, TwoProcessesDetectingAtOnceGetEveryAnswer) {
  Agent agent(kStore, "shared");
  ASSERT_TRUE(agent.Started());
  std::string cmd = testsupport::Quote(testsupport::BinPath("agent_detection_load.exe")) +
                    " 200 1.3.6.1.4.1.7193.20 HF-6.0.4-0001 6.0.0.0 6.9.9.9";
  std::vector<testsupport::Child> procs(2);
  // Both processes start before either is waited for, so their requests overlap; starting and
  // waiting in one loop would run them in turn.
  for (auto& p : procs) ASSERT_TRUE(p.Start(cmd));
  for (auto& p : procs) {
    auto r = p.Wait(120000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    // A count read as 0 would also exit with 0, so the text must show that 200 rounds ran.
    EXPECT_NE(r.output.find("correct 200 of 200"), std::string::npos) << r.output;
  }
}

}  // namespace
