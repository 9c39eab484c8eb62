// The update agent exits in the middle of an installation (kroagent /Leave):
// the installation step notices it, and the next agent instance renews the
// session and finishes the multi-fix.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "controller_fixture.h"
#include "base/handles.h"
#include "process.h"

namespace ctltest {
namespace {

using testsupport::Quote;

// SetUp points InstallationDirectory under this key at the test's own launcher folder, and
// agentKey_ puts the earlier values back.
constexpr char kAgentKey[] = "SOFTWARE\\Varnok\\Zelmar\\Management Agent";
constexpr char kProduct[] = "1.3.6.1.4.1.7193.1.77";

// Builds one hotfix element whose tag, index and hash all derive from `index`: Entry(0, ...)
// yields <HF0> with Index 0 and Hash h0. The description's content list has to name the same tags,
// here "HF0, HF1".
std::string Entry(int index, const std::string& id, const std::string& archive) {
  const std::string name = "HF" + std::to_string(index);
  return "<" + name + ">\r\n<Index>" + std::to_string(index) + "</Index>\r\n<Id>" + id + "</Id>\r\n<Hash>h" +
         std::to_string(index) + "</Hash>\r\n<OID>" + kProduct + "</OID>\r\n<VerMin></VerMin>\r\n<VerMax></VerMax>\r\n"
         "<Reboot>0</Reboot>\r\n<FilePath>" + archive + "</FilePath>\r\n</" + name + ">\r\n";
}

// Sets an environment variable for the children of this test, and clears it again.
class ScopedEnv {
 public:
  // Keeps only the pointer to the name, so the name must outlive the object; the callers pass
  // literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { SetEnvironmentVariableA(name, value.c_str()); }
  // Removes the variable instead of restoring an earlier value.
  ~ScopedEnv() { SetEnvironmentVariableA(name_, nullptr); }

 private:
  const char* name_;
};

class ControllerRestartTest : public ControllerTest {
 protected:
  void SetUp() override {
    for (const char* dll : {"KAVO32.dll", "ZORTAPI.dll"}) {
      ASSERT_TRUE(CopyFileA(testsupport::BinPath(dll).c_str(), folder_.File(dll).c_str(), FALSE)) << dll;
    }
    ASSERT_TRUE(CreateDirectoryA(folder_.File("launcher").c_str(), nullptr));
    ASSERT_TRUE(CopyFileA(testsupport::BinPath("kitrun.exe").c_str(), folder_.File("launcher\\kitrun.exe").c_str(),
                          FALSE));
    ASSERT_TRUE(SetStringIn(kAgentKey, "InstallationDirectory", folder_.File("launcher")));

    // The first archive takes its time, the second installs at once; both
    // record themselves in the product's installed-hotfix table.
    ASSERT_TRUE(testsupport::WriteFileBytes(
        folder_.File("slow.kit"),
        std::string("KITRUN-ARCHIVE 1\r\nid=HF-SLOW\r\noid=") + kProduct + "\r\nresult=0\r\ndelay=4000\r\n"));
    ASSERT_TRUE(testsupport::WriteFileBytes(
        folder_.File("next.kit"), std::string("KITRUN-ARCHIVE 1\r\nid=HF-NEXT\r\noid=") + kProduct + "\r\nresult=0\r\n"));
    folder_.WriteDescription(Description(kVersion, kConfigId, "", 
                                         Entry(0, "HF-SLOW", folder_.File("slow.kit")) +
                                             Entry(1, "HF-NEXT", folder_.File("next.kit")),
                                         "HF0, HF1"));
    ASSERT_TRUE(testsupport::WriteFileBytes(
        folder_.File("store.xml"),
        std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<policy>\n"
                    "  <var oid=\"1.3.6.1.4.1.7193.11.2.1\" type=\"string\">8.3.120.0</var>\n"
                    "  <var oid=\"") + kProduct + ".2.1\" type=\"string\">8.0.1.5</var>\n"
                    "  <table oid=\"" + kProduct + ".2.9.10\">\n"
                    "    <column name=\"Name\" type=\"string\"/>\n    <column name=\"Id\" type=\"string\"/>\n"
                    "  </table>\n</policy>\n"));

    // The process id in the name keeps test processes running at the same time off each other's
    // pipe.
    pipe_ = "pw-ctl-restart-" + std::to_string(GetCurrentProcessId());
    pipeEnv_ = std::make_unique<ScopedEnv>("KAVO_PIPE", pipe_);
    agentEnv_ = std::make_unique<ScopedEnv>("KITRUN_AGENT", testsupport::BinPath("kavoagent.exe"));
    // The agent obeys a stop only with the token it was started with; /Stop takes it from this environment.
    if (!GetEnvironmentVariableA("KAVO_STOP_TOKEN", nullptr, 0))
      SetEnvironmentVariableA("KAVO_STOP_TOKEN", ("pw-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                  std::to_string(GetTickCount()) + "-" + std::to_string(rand()))
                                                     .c_str());
    // Started only after the environment is complete, because a child receives its copy when it is
    // created; a variable set later would not reach it.
    ASSERT_TRUE(kavo_.Start(Quote(testsupport::BinPath("kavoagent.exe")) + " " +
                            Quote("/Store:" + folder_.File("store.xml")) + " /Pipe:" + pipe_));
    bool up = false;
    // A started process may not answer on its pipe yet, so a /Get query is repeated until it exits
    // with 0: up to 100 tries with 100 ms pauses, about 10 seconds plus the time of the queries.
    for (int i = 0; i < 100 && !up; ++i) {
      up = testsupport::RunProcess(Quote(testsupport::BinPath("kavoagent.exe")) + " /Pipe:" + pipe_ +
                                   " /Get:1.3.6.1.4.1.7193.11.2.1")
               .exitCode == 0;
      if (!up) Sleep(100);
    }
    ASSERT_TRUE(up) << "the management agent stand-in did not come up";
  }

  // GoogleTest calls this even after a fatal failure in SetUp. The members are still alive here,
  // so the stop request goes to the right pipe.
  void TearDown() override {
    testsupport::RunProcess(Quote(testsupport::BinPath("kavoagent.exe")) + " /Pipe:" + pipe_ + " /Stop");
    kavo_.Wait(10000);
  }

  std::string Agent(const std::string& args) const { return Quote(folder_.Agent()) + " " + args; }

  // Constructed before SetUp runs, so it saves the key before the test writes to it.
  RegistryKeyGuard agentKey_{kAgentKey};
  std::string pipe_;
  std::unique_ptr<ScopedEnv> pipeEnv_, agentEnv_;
  testsupport::Child kavo_;
};

// Reads the decimal number after the marker, which is 18 characters long: "left running, pid 4312"
// gives 4312. Returns 0 when the marker is absent, which the test rejects as a pid.
DWORD LeftPid(const std::string& output) {
  const size_t pos = output.find("left running, pid ");
  return pos == std::string::npos ? 0 : std::stoul(output.substr(pos + 18));
}

TEST_F(ControllerRestartTest, AgentLeavingDuringInstallIsNoticedAndTheNextAgentGoesOn) {
  ClearItems();
  // Taken before the first run, so the later reads from this offset cover both agent runs.
  const size_t mark = TraceLogSize();
  const RunResult first = RunLogged(Agent("/Leave:Install"));
  ASSERT_EQ(first.exitCode, 0u) << first.output;
  const DWORD installPid = LeftPid(first.output);
  ASSERT_NE(installPid, 0u) << first.output;
  EXPECT_NE(first.output.find("FindNextHotFixToInstall  exit 0x00000000"), std::string::npos) << first.output;

  // The installation goes on without its agent and answers "agent restarted".
  unique_handle install(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, installPid));
  // The open handle keeps the process object, and with it the exit code, available after the
  // process ends.
  ASSERT_TRUE(install) << "the installation step ended before the agent did";
  ASSERT_EQ(WaitForSingleObject(install.get(), 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(install.get(), &code));
  EXPECT_EQ(Hex(code), Hex(kSkip));
  const std::vector<TraceLine> lines = TraceLinesSince(mark, installPid);
  std::vector<std::string> texts;
  for (const TraceLine& l : lines) texts.push_back(l.text);
  EXPECT_TRUE(InOrder(texts, {"installing: HF-SLOW", "parent KRO: not found", "KRO restart detected, exit"}));
  // The interrupted step leaves sn9 at 0; the next run must have removed it by its end.
  EXPECT_EQ(GetDword(Item(9)), std::optional<DWORD>(0));

  // The next agent instance: the session is renewed and the rest installed.
  const RunResult next = RunLogged(Agent(""));
  EXPECT_EQ(Hex(next.exitCode), Hex(0)) << next.output;
  // 0x00002B1E is 11038, the same value as kSkip: the new agent's CreateSession reports the skip
  // code, yet the run continues to an installation and ends in success.
  EXPECT_NE(next.output.find("CreateSession            exit 0x00002B1E"), std::string::npos) << next.output;
  EXPECT_NE(next.output.find("Install                  exit 0x00000000"), std::string::npos) << next.output;
  EXPECT_NE(next.output.find("outcome: 0x00000000 success"), std::string::npos) << next.output;
  EXPECT_FALSE(GetType(Item(9)).has_value());
  // The session now carries the second agent's process id, which shows that it changed owner.
  EXPECT_EQ(GetDword("id"), std::optional<DWORD>(next.pid));
  int slowSelections = 0, nextSelections = 0;
  // Process id 0 takes in the lines of all processes since the mark. One selection of each hotfix
  // over both runs shows that HF-SLOW, finished without its agent, was not offered again.
  for (const TraceLine& l : TraceLinesSince(mark, 0)) {
    slowSelections += l.text == "selected hotfix id:    HF-SLOW";
    nextSelections += l.text == "selected hotfix id:    HF-NEXT";
  }
  EXPECT_EQ(slowSelections, 1);
  EXPECT_EQ(nextSelections, 1);
}

}  // namespace
}  // namespace ctltest
