// The agent connection against the in-process fake agent.
#include <gtest/gtest.h>

#include <atomic>

#include "agentlink/core/agent_api.h"
#include "fake_agent.h"
#include "agentlink/kavo_plugin.h"
#include "agentlink/core/policy_request.h"
#include "trace_capture.h"

namespace {

// Records every callback; answers as configured.
class RecordingClient : public KavoClient {
 public:
  void OnPolicyChangeBegin() override { Add("begin"); }
  void OnPolicyChangeEnd() override { Add("end"); }
  void OnPolicyChanged(const char* oid) override { Add(std::string("changed ") + oid); }
  void OnNotice() override { Add("notice"); }
  void OnStop() override { Add("stop"); }
  // Records just the data size, so a three-byte body appears as "shutdown 3". The returned flag
  // decides how the bus message is answered.
  bool OnShutdown(IKavoMessage& message) override {
    Add("shutdown " + std::to_string(message.GetDataSize()));
    return shutdownAnswer;
  }
  bool OnMessage(IKavoMessage& message) override {
    // The id is written in decimal: 0x04550001 appears in the expected events as 72679425.
    Add("message " + std::to_string(message.GetId()) + " " +
        std::string(static_cast<const char*>(message.GetDataPtr()), message.GetDataSize()));
    // Kept so that a test can tell whether the callback came from the pump's thread or from its
    // own.
    threadId = GetCurrentThreadId();
    return messageAnswer;
  }
  // Returns a copy made under the lock, since the pump thread may still be adding events while a
  // test compares them.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  bool shutdownAnswer = true;
  bool messageAnswer = true;
  std::atomic<DWORD> threadId{0};

 private:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

using Events = std::vector<std::string>;

// Both members outlive a plug-in declared in a test body, so its destructor can still reach the
// fake library and the client. Tests that build a further Agent in a loop must work with that one:
// its destructor puts the thunks back, and the fixture's fakes are then no longer in the slots.
class KavoPlugInTest : public ::testing::Test {
 protected:
  fake::Agent agent;
  RecordingClient client;
};

TEST_F(KavoPlugInTest, ConstructionJoinsTheBusAndCleanUpLeavesIt) {
  {
    KavoPlugIn plugin({"1.3.6.1.4.1.7193.5"}, &client, true, false);
    EXPECT_TRUE(agent.Called("PlxCreateUserSessionPolicyOID 1.3.6.1.4.1.7193.1000"));
    EXPECT_EQ(agent.Count("KAVOInitialize"), 1);
    EXPECT_EQ(agent.Count("KAVORegisterModule"), 1);
    EXPECT_EQ(agent.Count("KAVOInitMessagePump"), 1);
    EXPECT_EQ(agent.subscriptions, std::vector<std::string>{"1.3.6.1.4.1.7193.5"});
    EXPECT_FALSE(agent.Called("KAVORunMessagePump"));  // held until Run
    KavoPlugIn::Steps s = plugin.GetSteps();
    EXPECT_TRUE(s.kavoInitialized && s.moduleOidCreated && s.moduleRegistered &&
                s.subscribed && s.pumpInitialized);
    EXPECT_FALSE(s.registeredToVch || s.pumpRunning);
    std::string oid;
    EXPECT_TRUE(plugin.GetModuleOid(oid));
    EXPECT_EQ(oid, "1.3.6.1.4.1.7193.1000");
    // Forgets the set-up calls, so the counts after the block belong to the destructor alone. The
    // unsubscribe counter is separate and is not reset by this.
    agent.calls.clear();
  }
  EXPECT_EQ(agent.unsubscribeRequests, 1);
  EXPECT_EQ(agent.Count("KAVOStopMessagePump"), 1);
  EXPECT_EQ(agent.Count("KAVOUnregisterModule"), 1);
  EXPECT_EQ(agent.Count("KAVOUninitialize"), 1);
  EXPECT_EQ(agent.OpenObjects(), 0);
}

TEST_F(KavoPlugInTest, WithoutUserSessionTheModuleOidIsAPlainOne) {
  KavoPlugIn plugin({}, &client, false, false);
  EXPECT_TRUE(agent.Called("PlxCreatePolicyOID 1.3.6.1.4.1.7193.1000"));
  EXPECT_FALSE(agent.Called("PlxCreateUserSessionPolicyOID"));
}

TEST_F(KavoPlugInTest, NullClientThrowsBeforeTheBusIsTouched) {
  agentlinktest::KavoTraceCapture trace;
  EXPECT_THROW(KavoPlugIn({}, nullptr, true, false), IKavoPlugIn::Except);
  EXPECT_TRUE(trace.Has("zero client object"));
  // With no step done there is nothing to undo, so KAVOUninitialize must be absent as well as
  // KAVOInitialize.
  EXPECT_FALSE(agent.Called("KAVOInitialize"));
  EXPECT_FALSE(agent.Called("KAVORegisterModule"));
  EXPECT_FALSE(agent.Called("KAVOUninitialize"));
}

// Each failing set-up step: construction throws and clean-up undoes exactly
// the steps before it.
TEST_F(KavoPlugInTest, CleanUpAfterEveryPartialConstruction) {
  struct Case {
    const char* failing;  // a function name, or "vch" for a VCH module that is not there
    int64_t value;
    const char* trace;
    int uninitialize, unregister, stopPump, unsubscribe;
  };
  // The counts follow the set-up order: initialize, module OID, register, subscribe, pump, VCH.
  // When KAVOInitMessagePump fails, the library, the module and the subscription are undone (1, 1,
  // 1), but the pump is not stopped (0) because it was never set up. A new set-up step needs a row
  // here and a matching count in the later rows.
  const Case cases[] = {
      {"KAVOInitialize", 0x84000007, "Error initialize a library KAVOAPI", 0, 0, 0, 0},
      {"PlxCreateUserSessionPolicyOID", -1, "Error create policy variable for IH", 1, 0, 0, 0},
      {"KAVORegisterModule", 0x84000009, "Error registration in MB!!", 1, 0, 0, 0},
      {"KAVOInitMessagePump", 0x84000001, "Error initialize message pump!!", 1, 1, 0, 1},
      {"vch", 0x84000005, "RegisterToVch failed", 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    fake::Agent fresh;
    agentlinktest::KavoTraceCapture trace;
    if (std::string(c.failing) == "vch") {
      // Failing "send" by name would also break the subscription. This handler refuses only the
      // VCH destination and leaves the rest to the default answers, so the earlier steps succeed.
      fresh.onSend = [&fresh](const std::string& destination, fake::Message& m) -> DWORD {
        if (destination == kVchOid) return 0x84000005;
        return fresh.DefaultSend(destination, m);
      };
    } else {
      fresh.fail[c.failing] = c.value;
    }
    // No object exists after the throw and GetSteps cannot be asked, so the recorded calls are the
    // evidence of what was undone.
    EXPECT_THROW(KavoPlugIn({"1.3.6.1.4.1.7193.5"}, &client, true, true), IKavoPlugIn::Except);
    EXPECT_TRUE(trace.Has(c.trace));
    EXPECT_TRUE(trace.Has("exception"));
    EXPECT_EQ(fresh.Count("KAVOUninitialize"), c.uninitialize);
    EXPECT_EQ(fresh.Count("KAVOUnregisterModule"), c.unregister);
    EXPECT_EQ(fresh.Count("KAVOStopMessagePump"), c.stopPump);
    EXPECT_EQ(fresh.unsubscribeRequests, c.unsubscribe);
    EXPECT_FALSE(fresh.Called("send 04010101"));  // never registered to the VCH
    EXPECT_EQ(fresh.OpenObjects(), 0) << "objects left open";
  }
}

// A function that the loaded library lacks makes construction throw the
// connection's own exception, after undoing the steps before it.
TEST_F(KavoPlugInTest, MissingLibraryFunctionDuringConstruction) {
  struct Case {
    const char* name;
    void (*breakIt)();
    const char* trace;
    int uninitialize, unregister;
  };
  // The last row contrasts with a subscription that merely returns an error: that one is
  // tolerated, while a missing function during subscribing ends construction. The module is
  // registered by then, so both counts are 1.
  const Case cases[] = {
      {"KAVOInitialize", [] { FAKE_MISSING("KAVO32.dll", KAVOInitialize); },
       "cannot bind KAVOInitialize in KAVO32.dll", 0, 0},
      {"PlxCreateUserSessionPolicyOID", [] { FAKE_MISSING("ZORTAPI.dll", PlxCreateUserSessionPolicyOID); },
       "cannot bind PlxCreateUserSessionPolicyOID in ZORTAPI.dll", 1, 0},
      {"KAVOInitMessagePump", [] { FAKE_MISSING("KAVO32.dll", KAVOInitMessagePump); },
       "cannot bind KAVOInitMessagePump in KAVO32.dll", 1, 1},
      {"BndGetPackedOID while subscribing", [] { FAKE_MISSING("ZORTAPI.dll", BndGetPackedOID); },
       "cannot bind BndGetPackedOID in ZORTAPI.dll", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Agent fresh;
    agentlinktest::KavoTraceCapture trace;
    // Must follow the construction of fresh, which fills every slot again and would mend the
    // broken one.
    c.breakIt();
    EXPECT_THROW(KavoPlugIn({"1.3.6.1.4.1.7193.5"}, &client, true, false), IKavoPlugIn::Except);
    EXPECT_TRUE(trace.Has(c.trace));
    EXPECT_TRUE(trace.Has("exception"));
    EXPECT_EQ(fresh.Count("KAVOUninitialize"), c.uninitialize);
    EXPECT_EQ(fresh.Count("KAVOUnregisterModule"), c.unregister);
    EXPECT_EQ(fresh.OpenObjects(), 0) << "objects left open";
  }
}

TEST_F(KavoPlugInTest, FailedCleanUpStepsAreTracedAndTheRestStillRuns) {
  agentlinktest::KavoTraceCapture trace;
  {
    KavoPlugIn plugin({}, &client, true, false);
    // Set only now, so that construction succeeds and the failures hit the destructor. All three
    // steps fail, and each must leave its own trace, which shows that one failure does not end the
    // clean-up.
    agent.fail["KAVOStopMessagePump"] = 0x84000002;
    agent.fail["KAVOUnregisterModule"] = 0x84000002;
    agent.fail["KAVOUninitialize"] = 0x84000001;
  }
  EXPECT_TRUE(trace.Has("\tError stopping message pump: 84000002"));
  EXPECT_TRUE(trace.Has("Unregister IH module is failed"));
  EXPECT_TRUE(trace.Has("Uninitialize IH module is failed"));
  EXPECT_EQ(agent.OpenObjects(), 0);
}

// Clean-up leaves the bus in the reverse order of joining it: the
// subscriptions, the VCH registration, the pump, the module, the library and
// last the module's OID object.
TEST_F(KavoPlugInTest, CleanUpUndoesTheStepsInReverseOrder) {
  {
    KavoPlugIn plugin({"1.2"}, &client, true, true);
    agent.calls.clear();
  }
  Events steps;
  for (const std::string& call : agent.calls) {
    for (const char* step : {"send 24030006", "send 04010101", "KAVOStopMessagePump", "KAVOUnregisterModule",
                             "KAVOUninitialize"})
      if (call.rfind(step, 0) == 0) steps.push_back(step);
  }
  EXPECT_EQ(steps, (Events{"send 24030006", "send 04010101", "KAVOStopMessagePump", "KAVOUnregisterModule",
                           "KAVOUninitialize"}));
  ASSERT_FALSE(agent.calls.empty());
  EXPECT_EQ(agent.calls.back(), "PlxClose");
  EXPECT_EQ(agent.OpenObjects(), 0);
}

// A pump that would not stop on a shutdown message stays held and is asked
// once more at clean-up, and no more than that.
TEST_F(KavoPlugInTest, APumpThatWouldNotStopIsAskedAgainAtCleanUp) {
  agentlinktest::KavoTraceCapture trace;
  {
    KavoPlugIn plugin({}, &client, true, false);
    HANDLE m = agent.NewMessage(0x04000004, "");
    agent.fail["KAVOStopMessagePump"] = 0x84000002;
    KavoPlugIn::ModuleProc(nullptr, m, &plugin);
    KAVODeleteMessage(m);
    EXPECT_TRUE(plugin.GetSteps().pumpInitialized);
    EXPECT_EQ(agent.Count("KAVOStopMessagePump"), 1);
  }
  EXPECT_EQ(agent.Count("KAVOStopMessagePump"), 2);
  EXPECT_EQ(std::count(trace.Texts().begin(), trace.Texts().end(), "\tError stopping message pump: 84000002"), 2);
}

TEST_F(KavoPlugInTest, WatchListFailuresDoNotStopConstruction) {
  agentlinktest::KavoTraceCapture trace;
  // This status is not retried, so two watched OIDs give exactly two sends. With a status that is
  // retried the count would be higher.
  agent.fail["send"] = 0x84000005;  // every subscription fails
  {
    KavoPlugIn plugin({"1.2", "1.3"}, &client, true, false);
    EXPECT_FALSE(plugin.GetSteps().subscribed);
    EXPECT_EQ(agent.Count("send 24030005"), 2);
    agent.calls.clear();
  }
  // Nothing was subscribed, so clean-up has no subscription to withdraw and sends no request.
  EXPECT_FALSE(agent.Called("send 24030006"));
  EXPECT_EQ(std::count(trace.Texts().begin(), trace.Texts().end(), "Error registering oid."), 2);

  agent.fail.clear();
  // Reaches the watched OID only: with a user session the module's own OID comes from
  // PlxCreateUserSessionPolicyOID, so construction still gets through.
  agent.fail["PlxCreatePolicyOID"] = -1;
  KavoPlugIn plugin({"1.2"}, &client, true, false);
  EXPECT_TRUE(trace.Has("Error creating settings oid."));
  EXPECT_FALSE(plugin.GetSteps().subscribed);
}

TEST_F(KavoPlugInTest, SendRetriesOnlyWhatAnotherAttemptCanMend) {
  struct Case {
    DWORD status;
    int attempts;
    bool result;
  };
  // Two of the failure codes, 0x84000001 and 0x84000006, are tried 10 times before the send gives
  // up; the others end it after one attempt. 0x04000001 is not 0 but still counts as sent.
  const Case cases[] = {
      {0x84000005, 1, false}, {0x84000001, 10, false}, {0x84000006, 10, false}, {0x8400000F, 1, false},
      {0x84000002, 1, false}, {0x84000008, 1, false},  {0x8400000A, 1, false},  {0x8400000E, 1, false},
      {0x04000001, 1, true},
  };
  KavoPlugIn plugin({}, &client, true, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    agent.calls.clear();
    agent.fail["send"] = c.status;
    // A new message for each row. The caller still owns it after the send, whether that worked or
    // not, and has to delete it.
    HANDLE message = KAVOCreateMessage(0x04990001);
    EXPECT_EQ(plugin.SendMessageDirect("1.3.6.1.4.1.7193.11.1.22", message), c.result);
    EXPECT_EQ(agent.Count("send 04990001 1.3.6.1.4.1.7193.11.1.22"), c.attempts);
    KAVODeleteMessage(message);
  }
  agent.fail.clear();
  HANDLE handle = KAVOCreateMessage(0x04990002);
  KavoMessage message(handle, 0x04990002);
  EXPECT_TRUE(plugin.SendMessage("1.3.6.1.4.1.7193.11.1.22", message));
  // The same message can be sent again; only the destination makes this one fail.
  EXPECT_EQ(plugin.SendMessage("1.3.6.1.4.1.7193.77", message), false);  // no module there
  KAVODeleteMessage(handle);
  EXPECT_EQ(agent.OpenObjects(), 1);  // the module OID of the live connection
}

TEST_F(KavoPlugInTest, VchRegistrationIsUndoneAtCleanUp) {
  {
    // The last argument asks for the VCH registration. It is sent during construction with id
    // 04010100, and its counterpart 04010101 follows from the destructor.
    KavoPlugIn plugin({}, &client, true, true);
    EXPECT_EQ(agent.Count("send 04010100 1.3.6.1.4.1.7193.11.1.22"), 1);
    EXPECT_TRUE(plugin.GetSteps().registeredToVch);
  }
  EXPECT_EQ(agent.Count("send 04010101 1.3.6.1.4.1.7193.11.1.22"), 1);
  EXPECT_EQ(agent.OpenObjects(), 0);
}

TEST_F(KavoPlugInTest, GetModuleOidFailure) {
  KavoPlugIn plugin({}, &client, true, false);
  // A negative length is an error. The output text is cleared rather than left at "old", so a
  // caller that ignores the result does not go on with a stale OID.
  agent.fail["PlxGetOID"] = -8;
  std::string oid = "old";
  EXPECT_FALSE(plugin.GetModuleOid(oid));
  EXPECT_EQ(oid, "");
  // A length of 0 leaves no room even for the terminator: nothing is read.
  agent.fail["PlxGetOID"] = 0;
  agent.calls.clear();
  oid = "old";
  EXPECT_FALSE(plugin.GetModuleOid(oid));
  EXPECT_EQ(oid, "");
  // That single call is the length query; reading the text would have made it two.
  EXPECT_EQ(agent.Count("PlxGetOID"), 1);
}

TEST_F(KavoPlugInTest, ModuleProcDispatch) {
  KavoPlugIn plugin({"1.2"}, &client, true, false);
  // Calls the module procedure directly on the test's thread, with the plug-in as its context
  // argument, so no pump has to run and the events are complete on return.
  auto deliver = [&](DWORD id, const std::string& data) {
    HANDLE m = agent.NewMessage(id, data);
    DWORD answer = KavoPlugIn::ModuleProc(nullptr, m, &plugin);
    KAVODeleteMessage(m);
    return answer;
  };
  EXPECT_EQ(deliver(0x04000002, ""), kKavoOk);
  // Acknowledged without a callback: the expected events hold a single "notice", which belongs to
  // 0x04000002.
  EXPECT_EQ(deliver(0x14010102, ""), kKavoOk);
  EXPECT_EQ(deliver(0x04550001, "hi"), kKavoOk);
  client.messageAnswer = false;
  // The client has seen the message, as the events show, but its false answer goes back to the bus
  // as not handled.
  EXPECT_EQ(deliver(0x04550001, "no"), kKavoNotHandled);
  EXPECT_EQ(client.Events(), (Events{"notice", "message 72679425 hi", "message 72679425 no"}));

  // A message that cannot be wrapped is refused and the client is not called.
  agent.fail["KAVOGetMessageDataSize"] = -1;
  EXPECT_EQ(deliver(0x04550001, "x"), kKavoNotHandled);
  agent.fail.clear();
  EXPECT_EQ(client.Events().size(), 3u);

  // Change notices.
  EXPECT_EQ(deliver(POLICY_CHANGED_NOTICE, fake::Agent::ChangeNotice({"1.3.6.1.4.1.7193.5.2.1", "1.2"})), kKavoOk);
  // A notice that names no OIDs still produces a begin and end pair.
  EXPECT_EQ(deliver(POLICY_CHANGED_NOTICE, fake::Agent::ChangeNotice({})), kKavoOk);
  std::vector<std::string> longOid(256, "1");  // 511 characters: cannot be read into the buffer
  std::string longText;
  // 256 ones and 255 dots make the 511 characters. Only this entry is skipped; "1.4" behind it is
  // still reported and the notice is answered as handled.
  for (size_t i = 0; i < longOid.size(); ++i) longText += (i ? ".1" : "1");
  EXPECT_EQ(deliver(POLICY_CHANGED_NOTICE, fake::Agent::ChangeNotice({longText, "1.4"})), kKavoOk);
  EXPECT_EQ(client.Events(), (Events{"notice", "message 72679425 hi", "message 72679425 no", "begin",
                                     "changed 1.3.6.1.4.1.7193.5.2.1", "changed 1.2", "end", "begin", "end",
                                     "begin", "changed 1.4", "end"}));

  // After a stop message: no notices, messages or change notices any more.
  EXPECT_EQ(deliver(0x04000003, ""), kKavoOk);
  // Still acknowledged, though the client no longer hears of it. Ordinary messages and change
  // notices are refused instead.
  EXPECT_EQ(deliver(0x04000002, ""), kKavoOk);
  EXPECT_EQ(deliver(0x04550001, "x"), kKavoNotHandled);
  EXPECT_EQ(deliver(POLICY_CHANGED_NOTICE, fake::Agent::ChangeNotice({"1.2"})), kKavoNotHandled);
  Events events = client.Events();
  // Twelve events from before plus "stop"; the three deliveries after the stop add none.
  EXPECT_EQ(events.size(), 13u);
  EXPECT_EQ(events.back(), "stop");
  // A stop message is final for this connection: the pump cannot be started afterwards.
  EXPECT_FALSE(plugin.Run());
}

TEST_F(KavoPlugInTest, ShutdownMessageLeavesTheBus) {
  // The client's answer only selects the reply to the bus. The connection is taken down either
  // way, so both rounds expect the same counts.
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    fake::Agent fresh;
    RecordingClient c;
    c.shutdownAnswer = answer;
    KavoPlugIn plugin({"1.2"}, &c, true, true);
    HANDLE m = fresh.NewMessage(0x04000004, "abc");
    EXPECT_EQ(KavoPlugIn::ModuleProc(nullptr, m, &plugin), answer ? kKavoOk : kKavoNotHandled);
    KAVODeleteMessage(m);
    EXPECT_EQ(c.Events(), Events{"shutdown 3"});
    // Checked while the plug-in is alive, so these calls come from handling the message and not
    // from its destructor.
    EXPECT_EQ(fresh.unsubscribeRequests, 1);
    EXPECT_EQ(fresh.Count("send 04010101"), 1);
    EXPECT_EQ(fresh.Count("KAVOStopMessagePump"), 1);
    KavoPlugIn::Steps s = plugin.GetSteps();
    EXPECT_FALSE(s.subscribed || s.registeredToVch || s.pumpInitialized);
    EXPECT_FALSE(plugin.Run());
  }
}

// The shutdown steps each run even when the message cannot be wrapped or a
// step cannot reach its library function.
TEST_F(KavoPlugInTest, ShutdownStepsSurviveAMissingFunction) {
  struct Case {
    const char* name;
    void (*breakIt)();
    DWORD answer;
  };
  // In the first row the farewell messages cannot even be created, yet the flags drop and the
  // client's acceptance is returned. In the second the message cannot be wrapped, so the answer is
  // a refusal although the pump is stopped all the same.
  const Case cases[] = {
      {"no create function for the unsubscribe and VCH messages",
       [] { FAKE_MISSING("KAVO32.dll", KAVOCreateMessage); }, kKavoOk},
      {"message cannot be wrapped", [] { FAKE_MISSING("KAVO32.dll", KAVOGetResponseDataSize); }, kKavoNotHandled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Agent fresh;
    KavoPlugIn plugin({"1.2"}, &client, true, true);
    HANDLE m = fresh.NewMessage(0x04000004, "");
    fresh.calls.clear();
    // Broken after construction and after the message exists, so the shutdown path is the first to
    // meet the missing function.
    c.breakIt();
    EXPECT_EQ(KavoPlugIn::ModuleProc(nullptr, m, &plugin), c.answer);
    EXPECT_EQ(fresh.Count("KAVOStopMessagePump"), 1);
    KavoPlugIn::Steps s = plugin.GetSteps();
    EXPECT_FALSE(s.subscribed || s.registeredToVch || s.pumpInitialized);
    KAVODeleteMessage(m);
  }
}

TEST_F(KavoPlugInTest, MissingFunctionFailsGetModuleOidAndSend) {
  KavoPlugIn plugin({}, &client, true, false);
  FAKE_MISSING("ZORTAPI.dll", PlxGetOID);
  std::string oid = "old";
  // The binding failure ends inside the call as a false result, and the text is cleared as with
  // any other failed read.
  EXPECT_FALSE(plugin.GetModuleOid(oid));
  EXPECT_EQ(oid, "");
  HANDLE message = KAVOCreateMessage(0x04990001);
  FAKE_MISSING("KAVO32.dll", KAVOSendMessage);
  EXPECT_FALSE(plugin.SendMessageDirect("1.3.6.1.4.1.7193.11.1.22", message));
  KAVODeleteMessage(message);
}

// An operation that reaches a function the library lacks fails, and every
// object it had opened is closed: none is left when the connection is gone.
TEST_F(KavoPlugInTest, AFunctionMissingMidOperationLeavesNothingOpen) {
  // Being constexpr, it can be used in the lambdas below without a capture. They must stay
  // captureless to convert to the plain function pointers in Case.
  constexpr const char* kOid = "1.3.6.1.4.1.7193.5.2.1";
  struct Case {
    const char* name;
    void (*breakIt)();
    bool (*run)(KavoPlugIn& plugin);
  };
  const Case cases[] = {
      {"a send", [] { FAKE_MISSING("KAVO32.dll", KAVOSendMessage); },
       [](KavoPlugIn& plugin) {
         HANDLE message = KAVOCreateMessage(0x04990001);
         bool sent = plugin.SendMessageDirect(kVchOid, message);
         KAVODeleteMessage(message);
         return sent;
       }},
      {"a change notice", [] { FAKE_MISSING("ZORTAPI.dll", PlxGetOID); },
       [](KavoPlugIn& plugin) {
         // Goes through Current because a captureless lambda cannot refer to the loop's own agent.
         HANDLE message = fake::Agent::Current().NewMessage(POLICY_CHANGED_NOTICE, fake::Agent::ChangeNotice({"1.2"}));
         DWORD answer = KavoPlugIn::ModuleProc(nullptr, message, &plugin);
         KAVODeleteMessage(message);
         return answer == kKavoOk;
       }},
      {"an integer read", [] { FAKE_MISSING("ZORTAPI.dll", PlxGetInt); },
       [](KavoPlugIn& plugin) {
         int32_t value = 0;
         return plugin.ReadPolicy(kOid, value, nullptr);
       }},
      {"a text read", [] { FAKE_MISSING("ZORTAPI.dll", PlxSetOID); },
       [](KavoPlugIn& plugin) {
         std::string value;
         return plugin.ReadPolicy(kOid, value, nullptr);
       }},
      {"an integer write", [] { FAKE_MISSING("ZORTAPI.dll", PlxSetValue); },
       [](KavoPlugIn& plugin) { return plugin.WritePolicy(kOid, 5, nullptr); }},
      {"an alert", [] { FAKE_MISSING("KAVO32.dll", KAVOSetMessageData); },
       [](KavoPlugIn& plugin) {
         return plugin.SendAlert(1, 0, "a", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Agent fresh;
    // Gives the integer read a value to find, so that its failure comes from the missing function
    // and not from an empty store.
    fresh.store[kOid] = fake::Value::Int(4);
    {
      KavoPlugIn plugin({}, &client, true, false);
      c.breakIt();
      EXPECT_FALSE(c.run(plugin));
    }
    // Counted after the plug-in is gone; while it lives, its module OID would be counted as one
    // open object.
    EXPECT_EQ(fresh.OpenObjects(), 0) << "objects left open";
  }
}

TEST_F(KavoPlugInTest, ChangeNoticeFailures) {
  agentlinktest::KavoTraceCapture trace;
  KavoPlugIn plugin({}, &client, true, false);
  HANDLE m = agent.NewMessage(POLICY_CHANGED_NOTICE, fake::Agent::ChangeNotice({"1.2"}));
  // Set after construction, so it is the handling of the notice that fails to create an OID
  // object.
  agent.fail["PlxCreatePolicyOID"] = -4;
  EXPECT_EQ(KavoPlugIn::ModuleProc(nullptr, m, &plugin), kKavoNotHandled);
  EXPECT_TRUE(trace.Has("PlxCreatePolicyOID failed"));
  // The end callback follows the begin even though the notice failed, so a client that opens a
  // batch on begin is not left waiting.
  EXPECT_EQ(client.Events(), (Events{"begin", "end"}));
  KAVODeleteMessage(m);
}

TEST_F(KavoPlugInTest, RunningPumpDeliversOnItsOwnThread) {
  KavoPlugIn plugin({"1.2"}, &client, true, false);
  EXPECT_EQ(plugin.WaitFor(0), WAIT_FAILED);  // nothing to wait for before Run
  ASSERT_TRUE(plugin.Run());
  EXPECT_TRUE(plugin.Run());  // already running
  EXPECT_TRUE(plugin.GetSteps().pumpRunning);
  // The running pump makes the wait time out after 50 ms instead of failing at once. The cast
  // gives both sides the same unsigned type, as WAIT_TIMEOUT is a signed constant.
  EXPECT_EQ(plugin.WaitFor(50), static_cast<DWORD>(WAIT_TIMEOUT));

  HANDLE m = agent.NewMessage(0x04550001, "bus");
  // Deliver returns only when the pump thread has answered, so the client's callback has finished
  // and its thread id can be read.
  EXPECT_EQ(agent.Deliver(m), kKavoOk);
  EXPECT_NE(client.threadId.load(), 0u);
  EXPECT_NE(client.threadId.load(), GetCurrentThreadId());
  HANDLE n = agent.NewMessage(POLICY_CHANGED_NOTICE, fake::Agent::ChangeNotice({"1.2.3"}));
  EXPECT_EQ(agent.Deliver(n), kKavoOk);
  HANDLE s = agent.NewMessage(0x04000003, "");
  EXPECT_EQ(agent.Deliver(s), kKavoOk);
  EXPECT_EQ(client.Events(), (Events{"message 72679425 bus", "begin", "changed 1.2.3", "end", "stop"}));
  // Refused because of the stop message, although Stop has not been called yet.
  EXPECT_FALSE(plugin.Run());

  plugin.Stop();
  EXPECT_FALSE(plugin.GetSteps().pumpRunning);
  EXPECT_FALSE(agent.PumpRunning());
  // Deleted only once the pump has stopped, so its thread can no longer be using the handles.
  for (HANDLE h : {m, n, s}) KAVODeleteMessage(h);
}

TEST_F(KavoPlugInTest, DestructorStopsARunningPump) {
  {
    KavoPlugIn plugin({}, &client, true, false);
    ASSERT_TRUE(plugin.Run());
    HANDLE m = agent.NewMessage(0x04000002, "");
    EXPECT_EQ(agent.Deliver(m), kKavoOk);
    KAVODeleteMessage(m);
  }
  // Leaving the block is the only thing that ends the pump here. A pump that outlived the plug-in
  // would hand messages to a destroyed object.
  EXPECT_FALSE(agent.PumpRunning());
  EXPECT_EQ(client.Events(), Events{"notice"});
}

TEST_F(KavoPlugInTest, CreateKavoPlugInUsesTheUserSessionAndNoVch) {
  IKavoPlugIn* plugin = CreateKavoPlugIn({}, &client);
  ASSERT_NE(plugin, nullptr);
  EXPECT_TRUE(agent.Called("PlxCreateUserSessionPolicyOID 1.3.6.1.4.1.7193.1000"));
  EXPECT_FALSE(agent.Called("send 04010100"));
  // The caller owns the returned object. Deleting it through the interface must run the full
  // clean-up, which the single KAVOUninitialize confirms.
  delete plugin;
  EXPECT_EQ(agent.Count("KAVOUninitialize"), 1);
  EXPECT_THROW(CreateKavoPlugIn({}, nullptr), IKavoPlugIn::Except);
}

}  // namespace
