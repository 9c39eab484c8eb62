// The bus of kavoagent through KAVO32.dll: registration, send and post between
// processes, response data, time-outs and clients that die.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "agent_test_support.h"

using namespace agenttest;
using testsupport::BinPath;
using testsupport::Quote;

namespace {

// Exercises one agent from outside: Module objects in this process and agent_peer child processes
// register OIDs and exchange messages, and the tests compare statuses, response bytes, elapsed
// time and exit codes. The message id decides what a peer does: 0x1001 echoes, 0x1003 returns the
// status it was sent, 0x1006 adds to a count that 0x1007 reports, 0x1004 ends the peer in order,
// 0x1005 ends it in the middle of a message and 0x1002 keeps it busy. A test must see a peer
// answer or its registration logged before relying on it. Two statuses matter throughout:
// 0x84000005 for an OID nobody holds and 0x84000006 for a send that ran out of time.
constexpr const char* kEmptyStore = "<?xml version=\"1.0\"?>\n<policy/>\n";
constexpr const char* kTestOid = "1.3.6.1.4.1.7193.900.1";
constexpr const char* kPeerOid = "1.3.6.1.4.1.7193.900.2";
constexpr const char* kPeer2Oid = "1.3.6.1.4.1.7193.900.3";

// GoogleTest builds a new fixture object for each test, so each test gets its own agent and no
// registration carries over to the next.
class BusTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests need not check the
  // agent again.
  void SetUp() override { ASSERT_TRUE(agent_.Started()); }

  // Starts agent_peer under `oid` and waits until it answers.
  void StartPeer(testsupport::Child* child, const char* oid, Module& self) {
    ASSERT_TRUE(child->Start(Quote(BinPath("agent_peer.exe")) + " " + oid));
    // A started process is not yet a registered one, so the ping is repeated. The limit is checked
    // only between sends: with a 2000 ms send under way at the end, the wait can reach about 22 s.
    DWORD start = GetTickCount();
    DWORD s = 0;
    do {
      // Pinging with 0x1001 leaves the peer's 0x1006 count at zero, which tests that compare the
      // count exactly depend on.
      s = self.Send(oid, 0x1001, "ping", 2000);
      if (s == kOk) return;
      Sleep(20);
    } while (GetTickCount() - start < 20000);
    // This leaves only the helper; the calling test carries on, and its later sends fail as well.
    FAIL() << "peer " << oid << " does not answer: " << std::hex << s;
  }

  Agent agent_{kEmptyStore, "bus"};
};

// Several connections may hold one OID (each product process registers the
// same one); the agent's own modules are not to be taken.
TEST_F(BusTest, RegisterSharesAnOidButRefusesTheAgentsOwnModules) {
  {
    Module a(kTestOid);
    ASSERT_EQ(a.status, kOk);
    Module b(kTestOid);
    EXPECT_EQ(b.status, kOk);
    Module policy(kPolicyManager);
    EXPECT_EQ(policy.status, 0x84000009u);
  }
  // Both holders went out of scope with the block, so this registration starts from a released
  // OID.
  Module again(kTestOid);
  EXPECT_EQ(again.status, kOk);
}

TEST(BusNoAgentTest, RegisterFailsWhenNoAgentListensAndWithoutInitialize) {
  // A pipe name made just for this test, so nothing listens on it. The first check below also
  // needs the library uninitialised, so no earlier test in the process may leave a KAVOInitialize
  // without its KAVOUninitialize.
  SetEnvironmentVariableA("KAVO_PIPE", UniquePipeName("none").c_str());
  Oid oid(kTestOid);
  HANDLE module = nullptr;
  EXPECT_EQ(KAVORegisterModule(&module, oid.h), 0x84000008u);  // not initialised
  ASSERT_EQ(KAVOInitialize(256, 0), kOk);
  EXPECT_EQ(KAVORegisterModule(&module, oid.h), 0x84000007u);
  // A name with path parts ends in the same status as a pipe without a listener.
  SetEnvironmentVariableA("KAVO_PIPE", "..\\..\\kavo");
  EXPECT_EQ(KAVORegisterModule(&module, oid.h), 0x84000007u);
  EXPECT_EQ(KAVOUninitialize(), kOk);
  // The one KAVOInitialize is already balanced, so a further call reports the uninitialised status
  // again.
  EXPECT_EQ(KAVOUninitialize(), 0x84000008u);
}

TEST_F(BusTest, SendReachesAModuleInAnotherProcessAndBringsBackItsResponse) {
  Module self(kTestOid);
  ASSERT_EQ(self.status, kOk);
  testsupport::Child peer;
  StartPeer(&peer, kPeerOid, self);

  std::string response;
  // The explicit length keeps the NUL and the byte after it; built from the literal alone, the
  // string would end at "a".
  std::string data("a\0b", 3);
  EXPECT_EQ(self.Send(kPeerOid, 0x1001, data, 2000, &response), kOk);
  EXPECT_EQ(response, "echo:" + data + " from:" + kTestOid);

  // The module procedure's status is what the sender gets.
  for (DWORD status : {0x04000000u, 0x04000001u, 0x8400000Fu, 0x84001234u}) {
    // The four data bytes are the status the peer's procedure returns, so success and failure
    // codes must both pass through the agent unchanged.
    EXPECT_EQ(self.Send(kPeerOid, 0x1003, U32(status), 2000), status) << std::hex << status;
  }
  EXPECT_EQ(self.Send(kPeerOid, 0x7777, "", 2000), 0x8400000Fu);

  // A large message crosses intact.
  std::string big(300000, 'x');
  // Since 7 is odd, every 256 bytes run through all byte values, NUL included: index 1 gives 7,
  // index 37 gives 259, stored as 3.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  EXPECT_EQ(self.Send(kPeerOid, 0x1001, big, 5000, &response), kOk);
  EXPECT_EQ(response, "echo:" + big + " from:" + kTestOid);

  EXPECT_EQ(self.Send(kPeerOid, 0x1004, "", 2000), kOk);
  auto r = peer.Wait(10000);
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("pump returned 04000000"), std::string::npos) << r.output;
}

TEST_F(BusTest, PostDoesNotWaitAndArrivesInOrder) {
  Module self(kTestOid);
  testsupport::Child peer;
  StartPeer(&peer, kPeerOid, self);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(self.Post(kPeerOid, 0x1006, ""), kOk);
  std::string response;
  // This send queues behind the 20 posts, so its answer is "20" only if all of them were handled
  // first.
  EXPECT_EQ(self.Send(kPeerOid, 0x1007, "", 5000, &response), kOk);
  EXPECT_EQ(response, "20");
  // A post does not wait for a module that takes long.
  DWORD start = GetTickCount();
  EXPECT_EQ(self.Post(kPeerOid, 0x1002, ""), kOk);
  EXPECT_LT(GetTickCount() - start, 5000u);
  // The peer is still busy with 0x1002 and would not get to a quit message.
  peer.Kill();
}

TEST_F(BusTest, ClientModeSendsAnyMessage) {
  Module self(kTestOid);
  testsupport::Child peer;
  StartPeer(&peer, kPeerOid, self);
  struct Case {
    // /Id is read as hexadecimal: 1001 reaches the peer as 0x1001, while 12g is refused.
    std::string args;
    // 0 for a success status, 4 when the bus returned a failure, 1 for a command line that was
    // refused.
    DWORD exitCode;
    std::string output;
  } cases[] = {
      {std::string("/Send:") + kPeerOid + " /Id:1001 /Data:hi", 0,
       "status 04000000\r\nresponse echo:hi from:1.3.6.1.4.1.7193.11.99."},
      {std::string("/Send:") + kPeerOid + " /Id:1006 /Post", 0, "status 04000000\r\n"},
      {std::string("/Send:") + kPeerOid + " /Id:7777", 4, "status 8400000f\r\n"},
      {std::string("/Send:") + kVch + " /Id:04010100", 0, "status 04000000\r\n"},
      {"/Send:1.3.6.1.4.1.7193.900.99 /Id:1", 4, "status 84000005\r\n"},
      {std::string("/Send:") + kPeerOid, 1, "needs /Id"},
      {std::string("/Send:") + kPeerOid + " /Id:12g", 1, "needs /Id"},
      {"/Get:1.2 /Post", 1, "does not belong"},
  };
  for (const auto& c : cases) {
    auto r = agent_.Client(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.output;
    // Output of a command that ran must begin with the expected text, which leaves the end open,
    // such as the last part of the client's own OID. For exit code 1 the text may stand anywhere.
    EXPECT_EQ(r.output.rfind(c.output, 0) == 0 || (c.exitCode == 1 && r.output.find(c.output) != std::string::npos),
              true)
        << c.args << "\n"
        << r.output;
  }
  std::string response;
  // Only the one /Post case used 0x1006, so the count is 1.
  EXPECT_EQ(self.Send(kPeerOid, 0x1007, "", 5000, &response), kOk);
  EXPECT_EQ(response, "1");
  EXPECT_EQ(self.Send(kPeerOid, 0x1004, "", 2000), kOk);
}

TEST_F(BusTest, SendToAnUnknownOidFailsAtOnce) {
  Module self(kTestOid);
  // 0x84000005 rather than the time-out status shows that the agent refused the send instead of
  // waiting for a holder.
  EXPECT_EQ(self.Send("1.3.6.1.4.1.7193.900.99", 0x1001, "", 2000), 0x84000005u);
}

TEST_F(BusTest, ModuleThatNeverAnswersTimesOutWithoutBlockingOthers) {
  Module self(kTestOid);
  testsupport::Child peer, peer2;
  StartPeer(&peer, kPeerOid, self);
  StartPeer(&peer2, kPeer2Oid, self);

  // The blocked send runs on its own thread with its own module, which leaves `self` free to talk
  // to the second peer meanwhile.
  std::thread hang([&] {
    Module other("1.3.6.1.4.1.7193.900.4");
    DWORD start = GetTickCount();
    EXPECT_EQ(other.Send(kPeerOid, 0x1002, "", 700), 0x84000006u);
    DWORD spent = GetTickCount() - start;
    // The lower bound lies 100 ms under the 700 ms time-out because GetTickCount advances in
    // coarse steps.
    EXPECT_GE(spent, 600u);
    EXPECT_LT(spent, 10000u);
  });
  // Gives the thread time to get its send to the first peer, yet stays well inside the 700 ms, so
  // the next send overlaps the hang.
  Sleep(100);
  std::string response;
  EXPECT_EQ(self.Send(kPeer2Oid, 0x1001, "still", 2000, &response), kOk);
  EXPECT_EQ(response, std::string("echo:still from:") + kTestOid);
  hang.join();
  // The hung module's queue times out too, the others keep answering.
  EXPECT_EQ(self.Send(kPeerOid, 0x1001, "", 300), 0x84000006u);
  EXPECT_EQ(self.Send(kPeer2Oid, 0x1001, "", 2000), kOk);
  peer.Kill();
  peer2.Kill();
}

TEST_F(BusTest, ClientThatDiesMidMessageFailsTheSendAndFreesItsOid) {
  Module self(kTestOid);
  testsupport::Child peer;
  StartPeer(&peer, kPeerOid, self);
  DWORD start = GetTickCount();
  DWORD s = self.Send(kPeerOid, 0x1005, "", 15000);
  // Any failure status will do: 0x84000005 keeps its top bit under the mask, while the success
  // value 0x04000000 gives 0.
  EXPECT_TRUE(s & 0xC0000000) << std::hex << s;
  EXPECT_NE(s, 0x84000006u) << "the sender waited for the whole time-out";
  EXPECT_LT(GetTickCount() - start, 10000u);
  // Exit code 3 shows that the peer ended itself while handling the message.
  EXPECT_EQ(peer.Wait(10000).exitCode, 3u);

  // The bus is still up and the OID can be taken again.
  testsupport::Child again;
  StartPeer(&again, kPeerOid, self);
  EXPECT_EQ(self.Send(kPeerOid, 0x1004, "", 2000), kOk);
  EXPECT_EQ(again.Wait(10000).exitCode, 0u);
}

// Two processes hold one OID: messages to it go to one holder whose pump runs,
// and to the other once that one is gone.
TEST(BusSharedOidTest, OidHeldTwiceIsServedByOneHolderThenTheOther) {
  testsupport::ScratchDir logDir("sharedlog");
  const std::string log = logDir.File("agent.log");
  Agent agent(kEmptyStore, "sharedoid", "/Log:" + Quote(log));
  ASSERT_TRUE(agent.Started());
  Module self(kTestOid);
  // Polls the whole log file for up to 20 s. A read that fails counts as text not found yet.
  auto logHas = [&](const std::string& text) {
    for (DWORD start = GetTickCount(); GetTickCount() - start < 20000; Sleep(50)) {
      std::string bytes;
      if (testsupport::ReadFileBytes(log, &bytes) && bytes.find(text) != std::string::npos) return true;
    }
    return false;
  };
  const std::string peer = Quote(BinPath("agent_peer.exe")) + " " + kPeerOid;
  testsupport::Child first, second;
  ASSERT_TRUE(first.Start(peer));
  // The line break in the text keeps it from matching the line that adds the number of
  // connections. Waiting here before starting the second peer settles which of them registered
  // first.
  ASSERT_TRUE(logHas(std::string("module registered: ") + kPeerOid + "\n"));
  ASSERT_TRUE(second.Start(peer));
  ASSERT_TRUE(logHas(std::string("module registered: ") + kPeerOid + " (2 connections hold it)"));
  // Both pumps are attached once each answers; the first one gets the messages.
  Sleep(500);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(self.Send(kPeerOid, 0x1006, "", 5000), kOk);
  std::string count;
  ASSERT_EQ(self.Send(kPeerOid, 0x1007, "", 5000, &count), kOk);
  EXPECT_EQ(count, "5");
  ASSERT_EQ(self.Send(kPeerOid, 0x1004, "", 5000), kOk);  // that holder quits
  // The quit message went to whichever peer was serving the OID; that `first` exits proves it was
  // the one that counted the five.
  EXPECT_EQ(first.Wait(10000).exitCode, 0u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(self.Send(kPeerOid, 0x1006, "", 5000), kOk);
  ASSERT_EQ(self.Send(kPeerOid, 0x1007, "", 5000, &count), kOk);
  EXPECT_EQ(count, "3");  // the second holder's own count
  EXPECT_EQ(self.Send(kPeerOid, 0x1004, "", 5000), kOk);
  EXPECT_EQ(second.Wait(10000).exitCode, 0u);
}

TEST_F(BusTest, KilledClientProcessIsUnregistered) {
  Module self(kTestOid);
  testsupport::Child peer;
  StartPeer(&peer, kPeerOid, self);
  peer.Kill();
  peer.Wait(10000);
  // The agent may notice the broken connection a little after the process is gone, so other
  // statuses are accepted until 0x84000005 appears or 10 s pass.
  DWORD start = GetTickCount();
  DWORD s = 0;
  while ((s = self.Send(kPeerOid, 0x1001, "", 500)) != 0x84000005u && GetTickCount() - start < 10000) Sleep(50);
  EXPECT_EQ(s, 0x84000005u);
}

TEST_F(BusTest, ManyConcurrentSendersEachGetTheirOwnAnswers) {
  Module self(kTestOid);
  testsupport::Child peer;
  StartPeer(&peer, kPeerOid, self);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string oid = "1.3.6.1.4.1.7193.901." + std::to_string(t);
      Module m(oid.c_str());
      // Leaves this thread's count at 0, which the check after the joins reports.
      if (m.status != kOk) return;
      for (int i = 0; i < kEach; ++i) {
        std::string data = std::to_string(t) + "/" + std::to_string(i);
        std::string response;
        // The answer names both message and sender: thread 3, message 7 must get "echo:3/7
        // from:1.3.6.1.4.1.7193.901.3", so an answer meant for another thread does not count.
        if (m.Send(kPeerOid, 0x1001, data, 10000, &response) == kOk && response == "echo:" + data + " from:" + oid)
          ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kEach) << "thread " << t;
  EXPECT_EQ(self.Send(kPeerOid, 0x1004, "", 2000), kOk);
}

// What RecordProc saw of the last message, handed to it through the pump's context pointer. It
// must outlive the pump thread.
struct Seen {
  DWORD id = 0;
  std::string data, sender;
};

// Runs on the thread that runs the pump. It copies id, data and sender into the Seen object, sets
// a four-byte response and returns the success status that the sender receives. The data is taken
// by size, so NULs survive; if the sender cannot be read, the text stays empty and the test's
// comparison fails.
DWORD WINAPI RecordProc(void*, HANDLE msg, void* ctx) {
  auto* s = static_cast<Seen*>(ctx);
  s->id = KAVOGetMessageID(msg);
  s->data.assign(static_cast<const char*>(KAVOGetMessageDataBuffer(msg)), KAVOGetMessageDataSize(msg));
  Oid o(nullptr);
  char buf[256] = "";
  if (KAVOGetSender(msg, o.h) == 0x04000000) PlxGetOID(o.h, buf, sizeof buf);
  s->sender = buf;
  KAVOSetResponseData(msg, "pong", 4);
  return 0x04000000;
}

// Two modules of this process, one with its pump on a thread: the message
// procedure gets the message and its sender, and stopping the pump ends Run.
TEST_F(BusTest, MessagePumpDeliversToTheProcedureUntilStopped) {
  Module receiver("1.3.6.1.4.1.7193.900.10");
  Module sender("1.3.6.1.4.1.7193.900.11");
  ASSERT_EQ(receiver.status, kOk);
  HANDLE pump = nullptr;
  ASSERT_EQ(KAVOInitMessagePump(receiver.h, &pump), kOk);
  Seen seen;
  DWORD runResult = 0;
  std::thread t([&] { runResult = KAVORunMessagePump(pump, RecordProc, &seen); });
  std::string response;
  // The response comes only after the procedure has filled `seen`, so the fields can be read here
  // while the pump still runs.
  EXPECT_EQ(sender.Send("1.3.6.1.4.1.7193.900.10", 0x5555, "ping", 5000, &response), kOk);
  EXPECT_EQ(response, "pong");
  EXPECT_EQ(seen.id, 0x5555u);
  EXPECT_EQ(seen.data, "ping");
  EXPECT_EQ(seen.sender, "1.3.6.1.4.1.7193.900.11");
  EXPECT_EQ(KAVOStopMessagePump(pump), kOk);
  // The join must come before reading runResult, which the thread writes as its last step, and
  // before the locals it refers to go away.
  t.join();
  EXPECT_EQ(runResult, kOk);
  EXPECT_NE(KAVOStopMessagePump(pump), kOk);  // the handle is gone
}

TEST_F(BusTest, PumpThatWasNeverRunCanBeStoppedAndMessagesWaitForIt) {
  Module receiver("1.3.6.1.4.1.7193.900.10");
  Module sender("1.3.6.1.4.1.7193.900.11");
  HANDLE pump = nullptr;
  ASSERT_EQ(KAVOInitMessagePump(receiver.h, &pump), kOk);
  // The OID is registered but nobody takes the message, so the send runs out its 300 ms instead of
  // failing as unknown.
  EXPECT_EQ(sender.Send("1.3.6.1.4.1.7193.900.10", 1, "", 300), 0x84000006u);
  EXPECT_EQ(KAVOStopMessagePump(pump), kOk);
}

// The agent's output is not read while it runs: its log must not hold up the bus.
TEST_F(BusTest, UnreadAgentOutputDoesNotStallTheBus) {
  Module self(kTestOid);
  // Stop() in the failure text is evaluated only when the assertion fails; it then ends the agent
  // and adds its output to the report.
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(self.Send(kVch, 0x04010100, "", 5000), kOk) << i << agent_.Stop();
  EXPECT_EQ(self.Send(kVch, 0x04010101, "", 5000), kOk);
  EXPECT_NE(agent_.Stop().find("vch: unregistered"), std::string::npos);
}

TEST(BusLogTest, LogFileGetsTheLinesWhileTheAgentRuns) {
  testsupport::ScratchDir logDir("buslog");
  std::string log = logDir.File("agent.log");
  Agent agent(kEmptyStore, "buslog", "/Log:" + Quote(log));
  ASSERT_TRUE(agent.Started());
  {
    // The inner block unregisters the module while the agent is still running, so both log lines
    // are due before Stop().
    Module self(kTestOid);
    ASSERT_EQ(self.status, kOk);
  }
  std::string text;
  DWORD start = GetTickCount();
  while ((text.find(std::string("module unregistered: ") + kTestOid) == std::string::npos) &&
         GetTickCount() - start < 10000) {
    Sleep(50);
    testsupport::ReadFileBytes(log, &text);
  }
  EXPECT_NE(text.find(std::string("module registered: ") + kTestOid), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("module unregistered: ") + kTestOid), std::string::npos) << text;
  // With /Log the lines go to the file and not to the agent's own output.
  EXPECT_EQ(agent.Stop().find("module registered"), std::string::npos);
}

// Connections that break off in the middle of a frame, or send nonsense, are
// dropped without harm to the others.
TEST_F(BusTest, BrokenAndBogusConnectionsAreDropped) {
  std::string full = "\\\\.\\pipe\\" + agent_.Pipe();
  struct Case {
    const char* what;
    // A frame head is a four-byte type and a four-byte payload length. "cut payload", for one,
    // announces 1000 bytes and sends 10.
    std::string bytes;
  } cases[] = {
      {"cut frame head", std::string("\x03\x00", 2)},
      {"cut payload", U32(3) + U32(1000) + std::string(10, 'x')},
      {"oversized frame", U32(3) + U32(0xFFFFFFFF)},
      {"unknown frame", U32(99) + U32(0)},
      {"send before register", U32(3) + U32(4) + U32(0)},
      {"answer on a module connection", U32(8) + U32(8) + U32(1) + U32(0)},
  };
  for (const auto& c : cases) {
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 100 && h == INVALID_HANDLE_VALUE; ++tries) {
      h = CreateFileA(full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      // Opening fails while no pipe instance is free, so the loop waits briefly and tries again,
      // up to 100 times.
      if (h == INVALID_HANDLE_VALUE) WaitNamedPipeA(full.c_str(), 100);
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.what;
    DWORD n = 0;
    // The result is ignored, as the agent may drop the connection before the write is through.
    WriteFile(h, c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &n, nullptr);
    CloseHandle(h);
  }
  Module self(kTestOid);
  ASSERT_EQ(self.status, kOk);
  EXPECT_EQ(self.Send(kVch, 0x04010100, "", 5000), kOk);
}

TEST(MessageTest, DataAndResponseAccessors) {
  // No agent and no KAVOInitialize are involved; the accessors work on the message alone.
  HANDLE m = KAVOCreateMessage(0x24030001);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(KAVOGetMessageID(m), 0x24030001u);
  // An empty message reports 0, which keeps it apart from the -1 of a deleted one.
  EXPECT_EQ(KAVOGetMessageDataSize(m), 0);
  EXPECT_EQ(KAVOGetResponseDataSize(m), 0);
  ASSERT_EQ(KAVOSetMessageData(m, "hello", 5), kOk);
  EXPECT_EQ(KAVOGetMessageDataSize(m), 5);
  EXPECT_EQ(std::string(static_cast<const char*>(KAVOGetMessageDataBuffer(m)), 5), "hello");
  ASSERT_EQ(KAVOSetResponseData(m, "abc", 3), kOk);
  EXPECT_EQ(KAVOGetResponseDataSize(m), 3);
  char buf[8] = {};
  EXPECT_EQ(KAVOGetResponseData(m, buf, sizeof buf), 3);
  // The three bytes come without a terminator; the zeroed buffer supplies it.
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(std::string(static_cast<const char*>(KAVOGetResponseDataBuffer(m)), 3), "abc");
  KAVODeleteMessage(m);
  // A deleted message is no longer a message.
  EXPECT_EQ(KAVOGetMessageDataSize(m), -1);
  EXPECT_EQ(KAVOGetResponseDataSize(m), -1);
  EXPECT_EQ(KAVOGetResponseData(m, buf, sizeof buf), -1);
  EXPECT_EQ(KAVOGetMessageDataBuffer(m), nullptr);
  EXPECT_NE(KAVOSetMessageData(m, "x", 1), kOk);
  EXPECT_NE(KAVOSetMessageData(nullptr, "x", 1), kOk);
}

}  // namespace
