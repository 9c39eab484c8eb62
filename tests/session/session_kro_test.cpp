// Finding the update agent (kroagent.exe) among the ancestors, registering it
// with a new session and detecting its restart.
#include <gtest/gtest.h>

#include <string>

#include "import_patch.h"
#include "session/kro_restart.h"
#include "session_test_support.h"

using namespace sessiontest;

namespace {

// Every test starts with a valid description in the probe directory, since the probes that open a
// session read their version and id from it. guard_ is declared first and is therefore destroyed
// last, after the directory.
class KroTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.WriteDescription("8.3.120", "ID1")); }
  std::string ProbeCommand(const std::string& args) const {
    return testsupport::Quote(dir_.ProbePath()) + " " + args;
  }
  SessionKeyGuard guard_;
  ProbeDir dir_;
};

// The whole file name has to match, whatever its letter case: KROAGENT.EXE is found, while
// xkroagent.exe and kroagent.com are not. Depth 1 shows that the search goes on past the direct
// parent.
TEST_F(KroTest, AgentIsFoundAmongTheAncestorsByItsImageName) {
  struct Case {
    const char* image;  // the outermost process
    int depth;          // probes between it and the one that searches
    bool found;
  } cases[] = {
      {"kroagent.exe", 0, true},
      {"kroagent.exe", 1, true},
      {"KROAGENT.EXE", 0, true},
      {"xkroagent.exe", 0, false},
      {"kroagent.com", 0, false},
      {"session_probe.exe", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " depth " + std::to_string(c.depth));
    // A directory for each row gives the copy exactly the row's letter case; in a shared one,
    // kroagent.exe and KROAGENT.EXE would be the same file.
    ProbeDir dir;
    ASSERT_TRUE(dir.AddCopy(c.image));
    std::string inner = testsupport::Quote(dir.ProbePath()) + " findkro";
    // Each pass wraps the command in one more probe. Depth 1 gives the agent, a middle probe and
    // the searcher, so their "self" entries are 0, 1 and 2, and the searcher's index is depth + 1.
    for (int i = 0; i < c.depth; ++i) inner = testsupport::Quote(dir.ProbePath()) + " spawn " + inner;
    TraceCapture trace;
    auto r = dir.Run("spawn " + inner, c.image);
    ASSERT_TRUE(r.started);
    const std::string agent = Field(r.output, "self", 0);
    const std::string searcher = Field(r.output, "self", c.depth + 1);
    ASSERT_FALSE(searcher.empty()) << r.output;
    // The searcher must report the same pid, creation date and time that the agent printed about
    // itself, so a process that merely has the right name would not pass.
    EXPECT_EQ(Field(r.output, "kro"), c.found ? agent : "none") << r.output;
    const DWORD searcherPid = SelfPid(r.output, c.depth + 1);
    EXPECT_EQ(trace.HasMessage(searcherPid,
                               "found KRO module, pid: " + std::to_string(SelfPid(r.output, 0))),
              c.found);
    if (c.found) {
      // "self=<pid> <date> <time>" of the agent
      const std::string dateTime = agent.substr(agent.find(' ') + 1);
      const std::string date = dateTime.substr(0, dateTime.find(' '));
      const std::string time = dateTime.substr(dateTime.find(' ') + 1);
      EXPECT_TRUE(trace.HasMessage(searcherPid, "KRO process created on " + date + " at " + time));
    }
  }
}

// The agent starts the opening probe directly, so it is both the registered agent and the session
// handler, and its pid is expected in "kro_pid" as well as in "id".
TEST_F(KroTest, NewSessionRegistersTheAgent) {
  ASSERT_TRUE(dir_.AddCopy("kroagent.exe"));
  testsupport::Child agent;
  testsupport::RunOptions options;
  options.currentDirectory = dir_.Path();
  // Started through Child, because the pid of the agent is needed for the comparisons after it has
  // ended.
  ASSERT_TRUE(agent.Start(
      testsupport::Quote(dir_.File("kroagent.exe")) + " spawn " + ProbeCommand("open"), options));
  auto r = agent.Wait();
  ASSERT_EQ(Field(r.output, "created"), "1") << r.output;
  EXPECT_EQ(GetDword("kro_pid"), agent.Pid());
  const std::string self = Field(r.output, "self", 0);
  EXPECT_EQ(self, std::to_string(*GetDword("kro_pid")) + " " + std::to_string(*GetDword("kro_date")) +
                      " " + std::to_string(*GetDword("kro_time")));
  // The agent is the session handler here, not the registered agent's child.
  EXPECT_EQ(GetDword("id"), agent.Pid());

  // Created without an agent among the ancestors: the registration stays.
  SessionKeyGuard::Clear();
  // 77 is a marker value: finding it again after the opening shows that a search without result
  // did not overwrite the registration.
  ASSERT_TRUE(SetDword("kro_pid", 77));
  TraceCapture trace;
  auto direct = dir_.Run("open");
  ASSERT_EQ(Field(direct.output, "created"), "1") << direct.output;
  EXPECT_TRUE(trace.HasMessage(SelfPid(direct.output), "cannot find parent KRO process"));
  EXPECT_EQ(GetDword("kro_pid"), 77u);
}

// The answer depends on what is registered first of all. With nothing registered there is no
// restart, whether or not an agent is running. With an instance registered, a missing agent counts
// as a restart, and so does an agent that differs in any part, down to the milliseconds.
TEST_F(KroTest, RestartIsDetectedWhenTheInstancesDiffer) {
  ASSERT_TRUE(dir_.AddCopy("kroagent.exe"));
  struct Case {
    const char* name;
    bool underAgent;
    const char* args;        // of the probe that checks
    bool registerOther;      // an unrelated instance is registered beforehand
    const char* restart;
    const char* message;
  } cases[] = {
      {"same instance", true, "checkkro 0", false, "0", "KRO restart not detected"},
      {"milliseconds differ", true, "checkkro 1", false, "1", "comparing KRO instances"},
      {"nothing registered", true, "checkkro", false, "0", "registered KRO: not found"},
      {"nothing registered, no agent", false, "checkkro", false, "0", "registered KRO: not found"},
      {"registered, no agent", false, "checkkro", true, "1", "parent KRO: not found"},
      {"another instance registered", true, "checkkro", true, "1", "comparing KRO instances"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionKeyGuard::Clear();
    if (c.registerOther) {
      // An instance created in 2008 cannot be equal to the agent started by this row.
      ASSERT_TRUE(WriteKroInfo({4, 20080317, 140509250}));
    }
    TraceCapture trace;
    auto r = c.underAgent ? dir_.Run("spawn " + ProbeCommand(c.args), "kroagent.exe")
                          : dir_.Run(c.args);
    EXPECT_EQ(Field(r.output, "restart"), c.restart) << r.output;
    // Under the agent, entry 0 is the agent itself and entry 1 the probe that checks; started
    // directly, the probe is entry 0.
    EXPECT_TRUE(trace.HasMessage(SelfPid(r.output, c.underAgent ? 1 : 0), c.message));
  }
}

TEST_F(KroTest, AgentThatExitedMeanwhileCountsAsRestart) {
  ASSERT_TRUE(dir_.AddCopy("kroagent.exe"));
  // The probe registers the agent that started it, and checks once that agent
  // has exited.
  const std::string report = dir_.File("report.txt");
  testsupport::Child agent;
  testsupport::RunOptions options;
  options.currentDirectory = dir_.Path();
  ASSERT_TRUE(agent.Start(testsupport::Quote(dir_.File("kroagent.exe")) + " detach " +
                              ProbeCommand("--out " + testsupport::Quote(report) + " outlive"),
                          options));
  // The agent has to be gone before the answer is looked at. The probe outlives it, so its result
  // is collected from the report file and not from the agent's output.
  agent.Wait();
  std::string text;
  // Waits up to 200 times 50 ms, which is 10 seconds, and stops as soon as the restart line is
  // there. If it does not come, the checks below fail and show the text read so far.
  for (int i = 0; i < 200 && (text.find("restart=") == std::string::npos); ++i) {
    Sleep(50);
    testsupport::ReadFileBytes(report, &text);
  }
  const std::string registered = Field(text, "kro");
  EXPECT_EQ(registered.substr(0, registered.find(' ')), std::to_string(agent.Pid())) << text;
  EXPECT_EQ(Field(text, "restart"), "1") << text;
}

TEST_F(KroTest, FailedRegistrationLeavesNoHalfWrittenInstance) {
  // The pid and date are seeded without a time. Reading must then fail at the missing time and not
  // return a partly filled instance.
  ASSERT_TRUE(SetDword("kro_pid", 1));
  ASSERT_TRUE(SetDword("kro_date", 2));
  ProcessIdentity kro;
  {
    ReadOnlySessionKey readOnly;
    if (!readOnly.Active()) GTEST_SKIP() << "the system does not refuse writes to the key";
    TraceCapture trace;
    EXPECT_FALSE(WriteKroInfo({5, 20080317, 140509250}));
    EXPECT_TRUE(trace.HasMessage(GetCurrentProcessId(), "cannot write KRO pid"));
    EXPECT_FALSE(ReadKroInfo(kro));
    EXPECT_TRUE(trace.HasMessage(GetCurrentProcessId(), "cannot read KRO time"));
  }
  // The same write succeeds once the key is writable again, and replaces the seeded 1 and 2.
  ASSERT_TRUE(WriteKroInfo({5, 20080317, 140509250}));
  ASSERT_TRUE(ReadKroInfo(kro));
  const auto [pid, date, time] = kro;
  EXPECT_EQ(pid, 5u);
  EXPECT_EQ(date, 20080317);
  EXPECT_EQ(time, 140509250);
}

// One write of the registration refused (the others go through): no value of
// the instance stays, neither the new ones already written nor an older
// instance's, so that no mixed triple can be read back.
const char* g_refusedValue = nullptr;
// RefuseOneValue forwards through this pointer, so it must be set before the first write that goes
// through the patch.
void* g_realSetValue = nullptr;

LONG WINAPI RefuseOneValue(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                           DWORD size) {
  // Just the named value is refused. That differs from StoreCut, where everything after the cut
  // fails too and a cleanup could not be observed.
  if (name != nullptr && g_refusedValue != nullptr && std::string(name) == g_refusedValue)
    return ERROR_ACCESS_DENIED;
  return reinterpret_cast<decltype(&RegSetValueExA)>(g_realSetValue)(key, name, reserved, type,
                                                                     data, size);
}

// The three rows stop the registration at different points. When "kro_time" is refused, the new
// pid 5 and date 20080317 may already be stored and must go again; when "kro_pid" is refused, it
// is the older instance's values that must not remain.
TEST_F(KroTest, RegistrationThatFailsHalfWayLeavesNoInstance) {
  const struct {
    const char* refused;
    const char* message;
  } cases[] = {
      {"kro_pid", "cannot write KRO pid"},
      {"kro_date", "cannot write KRO date"},
      {"kro_time", "cannot write KRO time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    // An older instance is registered.
    ASSERT_TRUE(SetDword("kro_pid", 1));
    ASSERT_TRUE(SetDword("kro_date", 20080316));
    ASSERT_TRUE(SetDword("kro_time", 90000000));
    TraceCapture trace;
    bool written = true;
    {
      // The patch ends with this block, so the seeding of the next row uses the real function
      // again.
      ImportPatch patch("advapi32.dll", "RegSetValueExA", reinterpret_cast<void*>(&RefuseOneValue));
      ASSERT_TRUE(patch.Active());
      g_realSetValue = patch.Original();
      g_refusedValue = c.refused;
      written = WriteKroInfo({5, 20080317, 140509250});
      g_refusedValue = nullptr;
    }
    EXPECT_FALSE(written);
    EXPECT_TRUE(trace.HasMessage(GetCurrentProcessId(), c.message));
    for (const char* name : {"kro_pid", "kro_date", "kro_time"})
      EXPECT_FALSE(GetValue(name).has_value()) << name;
  }
}

}  // namespace
