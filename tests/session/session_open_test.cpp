// Opening and ownership of the session, seen from real controller-like
// processes (session_probe) started by this test or through another process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exit_codes.h"
#include "session/session.h"
#include "session_test_support.h"
#include "base/utils.h"

using namespace sessiontest;

namespace {

// This test process: the parent, and so the session handler, of the probes it
// starts directly.
struct Self {
  DWORD pid = GetCurrentProcessId();
  int32_t date = 0;
  int32_t time = 0;
  std::string path;
  // Pid, creation date, creation time and path are the four values that the tests compare with
  // "id", "date", "time" and "handler" in the store.
  Self() {
    GetProcessCreationTime(pid, date, time);
    GetProcessModulePath(pid, path);
  }
};


// Probes started with Probe() are children of this test, so they share one handler that stays
// alive throughout the test. A probe started through "spawn" has the intermediate probe as its
// parent and so belongs to a different handler. The tests choose between the two ways to play the
// owner or a stranger.
class SessionOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.WriteDescription("8.3.120", "ID1")); }

  // Runs the probe with `args`; checks that it started and ended.
  testsupport::ProcessResult Probe(const std::string& args, const std::string& exe = "") {
    testsupport::ProcessResult r = dir_.Run(args, exe);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a result.
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    return r;
  }
  // The quoted command is meant to follow "spawn". In the output, entry 0 is then the intermediate
  // probe and entry 1 the one that runs this command.
  std::string ProbeCommand(const std::string& args) const {
    return testsupport::Quote(dir_.ProbePath()) + " " + args;
  }

  SessionKeyGuard guard_;
  ProbeDir dir_;
  Self self_;
};

TEST_F(SessionOpenTest, CleanMachineCreatesSessionOwnedByTheParent) {
  TraceCapture trace;
  auto r = Probe("open");
  EXPECT_EQ(Field(r.output, "open"), "1") << r.output;
  EXPECT_EQ(Field(r.output, "created"), "1");
  // With nothing stored, the current version and id read as n/a, which differs from the
  // description, so a first opening counts as changed.
  EXPECT_EQ(Field(r.output, "changed"), "1");
  EXPECT_EQ(Field(r.output, "cur"), "n/a|n/a");
  EXPECT_EQ(Field(r.output, "new"), "8.3.120|ID1");

  EXPECT_EQ(GetDword("id"), self_.pid);
  // The store holds unsigned 32-bit values while the times are kept signed, hence the casts.
  EXPECT_EQ(GetDword("date"), static_cast<uint32_t>(self_.date));
  EXPECT_EQ(GetDword("time"), static_cast<uint32_t>(self_.time));
  EXPECT_EQ(GetString("handler"), self_.path);
  EXPECT_EQ(GetString("version"), "8.3.120");
  EXPECT_EQ(GetString("config"), "ID1");
  // Creating a session stores its identity and description but no items.
  for (int i = 0; i < kSessionItemCount; ++i) EXPECT_FALSE(GetValue("sn" + std::to_string(i)));

  char created[512];
  snprintf(created, sizeof(created), "session created: %lu, %d, %d, %s", self_.pid, self_.date,
           self_.time, self_.path.c_str());
  // The sequence fixes the order of the opening: the stored identity is read first, then the
  // version and the id are compared, and only after that is the new session written.
  EXPECT_TRUE(InOrder(trace.Messages(SelfPid(r.output)),
                      {"cannot get session id", "cannot get session date",
                       "cannot get session time", "cannot get session handler name",
                       "no open session detected", "cannot get version",
                       "cur config version: n/a", "new config version: 8.3.120", "cannot get id",
                       "cur config id: n/a", "new config id: ID1",
                       "config.xml has changed, session must be re-created",
                       "creating new session", created}));
}

TEST_F(SessionOpenTest, SameParentAndDescriptionReopensWithItemsUntouched) {
  ASSERT_EQ(Field(Probe("open").output, "created"), "1");
  // Item 3 lies below the persistent ones, so a re-creation would drop it. Its survival proves a
  // true reopening. The value 0 matters as well, because an item is present by existing and not by
  // being nonzero.
  ASSERT_TRUE(SetDword("sn3", 0));  // prolog executed: volatile, kept while reopened
  TraceCapture trace;
  auto r = Probe("open");
  EXPECT_EQ(Field(r.output, "open"), "1") << r.output;
  EXPECT_EQ(Field(r.output, "created"), "0");
  EXPECT_EQ(Field(r.output, "changed"), "0");
  EXPECT_EQ(Field(r.output, "cur"), "8.3.120|ID1");
  EXPECT_EQ(GetDword("sn3"), 0u);

  char reopened[512];
  snprintf(reopened, sizeof(reopened), "open current session: %lu, %d, %d, %s", self_.pid,
           self_.date, self_.time, self_.path.c_str());
  EXPECT_TRUE(InOrder(trace.Messages(SelfPid(r.output)),
                      {"open session detected: " + std::to_string(self_.pid),
                       "config.xml hasn't changed", reopened}));
}

// One row changes just the version and the other just the id, so either difference alone must lead
// to a new session.
TEST_F(SessionOpenTest, ChangedDescriptionRecreatesKeepsPersistentItemsAndDropsTheList) {
  struct Case {
    const char* version;
    const char* id;
  } cases[] = {{"8.3.121", "ID1"}, {"8.3.120", "ID2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.id);
    // The previous row left its own description and stored version behind, so both are set back
    // before the old session is created.
    SessionKeyGuard::Clear();
    ASSERT_TRUE(dir_.WriteDescription("8.3.120", "ID1"));
    ASSERT_EQ(Field(Probe("open").output, "created"), "1");
    // Items 2 and 4 belong to the session and must vanish with it. Items 5 and 7 are persistent
    // and must come through with their values, including the 0 in item 5.
    ASSERT_TRUE(SetDword("sn2", 4));
    ASSERT_TRUE(SetDword("sn4", 0));
    ASSERT_TRUE(SetDword("sn5", 0));
    ASSERT_TRUE(SetDword("sn7", 20080317));
    ASSERT_TRUE(SetString("snl0", "1, 2"));
    ASSERT_TRUE(dir_.WriteDescription(c.version, c.id));

    TraceCapture trace;
    auto r = Probe("open");
    EXPECT_EQ(Field(r.output, "open"), "1") << r.output;
    EXPECT_EQ(Field(r.output, "created"), "1");
    EXPECT_EQ(Field(r.output, "changed"), "1");
    // The probe reports the pair found before the re-creation, although the store already holds
    // the new one by now.
    EXPECT_EQ(Field(r.output, "cur"), "8.3.120|ID1");
    EXPECT_EQ(Field(r.output, "new"), std::string(c.version) + "|" + c.id);
    EXPECT_TRUE(trace.HasMessage(SelfPid(r.output),
                                 "config.xml has changed, session must be re-created"));
    EXPECT_FALSE(GetValue("sn2"));
    EXPECT_FALSE(GetValue("sn4"));
    EXPECT_EQ(GetDword("sn5"), 0u);
    EXPECT_EQ(GetDword("sn7"), 20080317u);
    // The processed list belonged to the old description: whichever step
    // notices the change drops it.
    EXPECT_FALSE(GetValue("snl0"));
    EXPECT_EQ(GetString("version"), c.version);
    EXPECT_EQ(GetString("config"), c.id);
  }
}

// A new session settles a reboot request that a boot has followed, whichever
// step creates it: a CreateSession that dies before its own clean-up, taken
// for done by its agent, leaves no request to hold the run for one more
// reboot. A request that no boot has followed stays.
TEST_F(SessionOpenTest, NewSessionSettlesARequestThatABootFollowed) {
  struct Case {
    const char* name;
    uint32_t date;
    uint32_t time;
    bool settled;
  } cases[] = {
      {"boot after the request", 20000101, 0, true},
      {"request after the boot", 20991231, 235959, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionKeyGuard::Clear();
    ASSERT_TRUE(dir_.WriteDescription("8.3.120", "ID1"));
    ASSERT_TRUE(SetDword("sn5", 0));
    ASSERT_TRUE(SetDword("sn6", 0));
    ASSERT_TRUE(SetDword("sn7", c.date));
    ASSERT_TRUE(SetDword("sn8", c.time));
    auto r = Probe("open");
    ASSERT_EQ(Field(r.output, "created"), "1") << r.output;
    for (const char* name : {"sn5", "sn6", "sn7", "sn8"})
      EXPECT_EQ(GetValue(name).has_value(), !c.settled) << name;
  }
}

// The list is gone before the new version and id are stored: an opening that
// dies in between must not leave the old list looking current.
TEST_F(SessionOpenTest, ChangedDescriptionDropsTheListBeforeStoringItsVersion) {
  // Each round refuses the registry changes of the opening from a later point on: cut 0 refuses
  // all of them, cut 1 lets the first through, and so on. This visits every place where the
  // process could die, without the test knowing how many changes there are. The bound of 100 just
  // keeps the loop finite.
  for (int cut = 0; cut < 100; ++cut) {
    SCOPED_TRACE("store cut at change " + std::to_string(cut));
    // An interrupted opening leaves a partial state, so every round builds the old session again
    // from nothing.
    SessionKeyGuard::Clear();
    ASSERT_TRUE(dir_.WriteDescription("8.3.120", "ID1"));
    ASSERT_EQ(Field(Probe("open").output, "created"), "1");
    ASSERT_TRUE(SetString("snl0", "1, 2"));
    ASSERT_TRUE(dir_.WriteDescription("8.3.121", "ID1"));

    auto r = Probe("--cutat " + std::to_string(cut) + " open");
    const std::string reached = Field(r.output, "cut");
    ASSERT_FALSE(reached.empty()) << r.output;
    // This is the rule under test. As long as the old version is still stored, the list may be
    // there or not, because the next opening will notice the change and drop it. Once the new
    // version is stored, no later opening would see a difference.
    if (GetString("version") == "8.3.121") {
      EXPECT_FALSE(GetValue("snl0")) << "the new version stands with the old list";
    }
    // No change was refused, so the cut lay beyond the last one and this was a complete opening.
    // Larger cuts would repeat it, and the test ends here.
    if (reached == "0") {
      EXPECT_EQ(Field(r.output, "created"), "1") << r.output;
      EXPECT_FALSE(GetValue("snl0"));
      return;
    }
  }
  // Getting here means that even the last round was cut, so a complete opening was not seen.
  FAIL() << "the opening never went through";
}

TEST_F(SessionOpenTest, HandlerThatExitedIsReplaced) {
  // The session belongs to an intermediate probe that has exited since.
  auto first = Probe("spawn " + ProbeCommand("open"));
  ASSERT_EQ(Field(first.output, "created"), "1") << first.output;
  // Entry 0 is the intermediate probe. As the parent of the one that opened, it became the
  // handler, and it has ended by the time Probe() returns.
  const DWORD goneHandler = SelfPid(first.output, 0);
  ASSERT_EQ(GetDword("id"), goneHandler);

  TraceCapture trace;
  auto r = Probe("open");
  EXPECT_EQ(Field(r.output, "open"), "1") << r.output;
  EXPECT_EQ(Field(r.output, "created"), "1");
  // The description is the same, so the new session is due to the dead handler alone.
  EXPECT_EQ(Field(r.output, "changed"), "0");
  EXPECT_TRUE(InOrder(trace.Messages(SelfPid(r.output)),
                      {"GetProcessModulePath failed on session id", "no open session detected",
                       "config.xml hasn't changed", "creating new session"}));
  EXPECT_EQ(GetDword("id"), self_.pid);
}

// The stored pid is that of a live process, this test, so the pid alone would suggest an open
// session. Windows reuses pids, which is why the path and creation time must agree as well. Each
// row spoils one of these and leaves the other correct.
TEST_F(SessionOpenTest, StoredIdentityOfAnotherProcessInstanceIsReplaced) {
  char otherTime[128];
  snprintf(otherTime, sizeof(otherTime),
           "different session date & time: saved (%d %d), actual (%d %d)", self_.date,
           self_.time + 1, self_.date, self_.time);
  struct Case {
    std::string handler;
    int32_t time;
    std::string message;
  } cases[] = {
      {"c:\\other\\kroagent.exe", self_.time,
       "different session handler: saved (c:\\other\\kroagent.exe), actual (" + self_.path + ")"},
      {self_.path, self_.time + 1, otherTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A complete session is written by hand with the description's own version and id, so the
    // spoiled field is the one reason left for a new session. It also overwrites what the previous
    // row's opening stored.
    ASSERT_TRUE(SetDword("id", self_.pid));
    ASSERT_TRUE(SetDword("date", self_.date));
    ASSERT_TRUE(SetDword("time", c.time));
    ASSERT_TRUE(SetString("handler", c.handler));
    ASSERT_TRUE(SetString("version", "8.3.120"));
    ASSERT_TRUE(SetString("config", "ID1"));
    TraceCapture trace;
    auto r = Probe("open");
    EXPECT_EQ(Field(r.output, "created"), "1") << r.output;
    EXPECT_TRUE(InOrder(trace.Messages(SelfPid(r.output)),
                        {c.message, "no open session detected", "creating new session"}));
    EXPECT_EQ(GetString("handler"), self_.path);
    EXPECT_EQ(GetDword("time"), static_cast<uint32_t>(self_.time));
  }
}

TEST_F(SessionOpenTest, AnotherLiveHandlerKeepsItsSession) {
  ASSERT_EQ(Field(Probe("open").output, "created"), "1");
  TraceCapture trace;
  // Started by an intermediate probe: its handler is not the session's.
  auto r = Probe("spawn " + ProbeCommand("open"));
  EXPECT_EQ(Field(r.output, "open"), "0") << r.output;
  const DWORD inner = SelfPid(r.output, 1);
  EXPECT_TRUE(InOrder(trace.Messages(inner),
                      {"open session detected: " + std::to_string(self_.pid),
                       "another session is already open, cannot get access"}));
  EXPECT_FALSE(trace.HasMessage(inner, "creating new session"));
  EXPECT_EQ(GetDword("id"), self_.pid);
}

// A missing path is not taken as a different path: the comparison of names is left out and the
// remaining identity decides. The test process still matches, so the session is reopened and not
// created anew.
TEST_F(SessionOpenTest, MissingHandlerValueReopensOnIdAndTime) {
  ASSERT_EQ(Field(Probe("open").output, "created"), "1");
  ASSERT_TRUE(DeleteValue("handler"));
  TraceCapture trace;
  auto r = Probe("open");
  EXPECT_EQ(Field(r.output, "open"), "1") << r.output;
  EXPECT_EQ(Field(r.output, "created"), "0");
  EXPECT_TRUE(InOrder(trace.Messages(SelfPid(r.output)),
                      {"cannot get session handler name",
                       "open session detected: " + std::to_string(self_.pid)}));
}

TEST_F(SessionOpenTest, LoneIdOfAnExitedProcessDoesNotLockOut) {
  // Only "id" stored (a creation that stopped after its first write), naming a
  // process that has exited: it must not count as an open session.
  auto gone = Probe("findkro");
  const DWORD deadPid = SelfPid(gone.output);
  // A pid of 0 would name no real probe, and the case would then test something else.
  ASSERT_NE(deadPid, 0u);
  ASSERT_TRUE(SetDword("id", deadPid));
  TraceCapture trace;
  // Opened through an intermediate probe, so the new handler is neither this test nor the dead
  // process.
  auto r = Probe("spawn " + ProbeCommand("open"));
  EXPECT_EQ(Field(r.output, "open"), "1") << r.output;
  EXPECT_EQ(Field(r.output, "created"), "1");
  EXPECT_TRUE(InOrder(trace.Messages(SelfPid(r.output, 1)),
                      {"GetProcessModulePath failed on session id", "no open session detected"}));
}

// The stored session is recognised first and the description is read after that, so the failure
// comes on top of a valid session. It must refuse the opening and leave the stored version alone.
TEST_F(SessionOpenTest, DescriptionWithoutVersionOrIdFailsOpening) {
  struct Case {
    const char* version;
    const char* id;
    bool file;
    const char* message;
  } cases[] = {
      {"", "ID1", true, "cannot get version from config"},
      {"8.3.120", "", true, "cannot get id from config"},
      {"", "", false, "cannot get version from config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SessionKeyGuard::Clear();
    ASSERT_TRUE(dir_.WriteDescription("8.3.120", "ID1"));
    ASSERT_EQ(Field(Probe("open").output, "created"), "1");
    // A missing file gives the same message as an empty version, because the version is the first
    // thing asked for.
    if (c.file)
      ASSERT_TRUE(dir_.WriteDescription(c.version, c.id));
    else
      ASSERT_TRUE(DeleteFileA(dir_.File("hotfix.xml").c_str()));
    TraceCapture trace;
    auto r = Probe("open");
    EXPECT_EQ(Field(r.output, "open"), "0") << r.output;
    EXPECT_TRUE(InOrder(trace.Messages(SelfPid(r.output)),
                        {"open session detected: " + std::to_string(self_.pid), c.message}));
    // Still the old value: a description that cannot be read must not overwrite the stored one.
    EXPECT_EQ(GetString("version"), "8.3.120");
  }
}

TEST_F(SessionOpenTest, HeldMutexFailsAtOnceAndAnAbandonedOneIsTakenOver) {
  {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kSessionMutexName);
    ASSERT_NE(mutex, nullptr);
    // The test thread owns the mutex while the probe runs, so the probe finds it taken by another
    // process.
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    TraceCapture trace;
    auto r = Probe("open");
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    EXPECT_EQ(Field(r.output, "open"), "0") << r.output;
    // 258 is WAIT_TIMEOUT, the result of a wait that ended without getting the mutex.
    EXPECT_TRUE(trace.HasMessage(SelfPid(r.output), "cannot acquire mutex: 258"));
    // Without the mutex the probe must not write, so no session appears.
    EXPECT_FALSE(GetDword("id"));
  }
  {
    // Opened without taking ownership. A mutex disappears with its last handle, so without this
    // one the next probe would create a fresh mutex and the abandoned state would not be tested.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kSessionMutexName);  // keeps it in existence
    ASSERT_NE(mutex, nullptr);
    // This probe ends while it owns the mutex. The next wait then reports it as abandoned but
    // still grants ownership, and the opening must accept that as success.
    auto grab = Probe("grabmutex");
    ASSERT_EQ(grab.exitCode, 0u) << grab.output;
    auto r = Probe("open");
    CloseHandle(mutex);
    EXPECT_EQ(Field(r.output, "open"), "1") << r.output;
    EXPECT_EQ(Field(r.output, "created"), "1");
  }
}

// Three runs in a row against one store. The first creates the session and is told to go on. The
// second has the same parent, so it merely reopens and gets the retry code. The third comes from
// another handler while this test is alive, so its opening fails, with the same exit code as the
// second.
TEST_F(SessionOpenTest, CreateSessionOnlyInTheProcessThatCreated) {
  TraceCapture trace;
  auto first = Probe("create");
  EXPECT_EQ(first.exitCode, kExitOk) << first.output;
  EXPECT_TRUE(trace.HasMessage(SelfPid(first.output), "session created"));
  auto second = Probe("create");
  EXPECT_EQ(second.exitCode, kExitRetryAtStartup) << second.output;
  EXPECT_TRUE(trace.HasMessage(SelfPid(second.output),
                               "session was not created just opened, cannot continue"));
  // Opening that fails: the controller's answer, no CreateSession at all.
  auto other = Probe("spawn " + ProbeCommand("create"));
  EXPECT_EQ(other.exitCode, kExitRetryAtStartup) << other.output;
}

}  // namespace
