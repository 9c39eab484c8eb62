// A running pump of the agent connection receiving from the stand-in agent's bus.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agentlink/core/agent_api.h"
#include "agentlink/kavo_plugin.h"
#include "standin_agent.h"

namespace {

constexpr char kStore[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<policy>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.20.5\" type=\"int\">1</var>\n"
    "</policy>\n";
constexpr char kPeerOid[] = "1.3.6.1.4.1.7193.999";

// Turns the callbacks into an ordered list of short texts that the test can wait for and compare
// at the end. Callbacks may come from the pump thread while the test thread reads, so events_ is
// touched only under mutex_.
class WaitingClient : public KavoClient {
 public:
  void OnPolicyChangeBegin() override { Add("begin"); }
  void OnPolicyChangeEnd() override { Add("end"); }
  void OnPolicyChanged(const char* oid) override { Add(std::string("changed ") + oid); }
  void OnStop() override { Add("stop"); }
  bool OnMessage(IKavoMessage& message) override {
    // The length comes from the message, so the data needs no terminating NUL and may hold any
    // bytes.
    std::string data(static_cast<const char*>(message.GetDataPtr()), message.GetDataSize());
    Add("message " + data + " from " + message.GetSenderOid());
    // Four bytes, without the terminator: the sender compares the whole answer with "pong", and a
    // fifth byte would make them differ.
    message.SetResponse("pong", 4);
    return true;
  }
  // Waits until `event` has been recorded.
  bool WaitFor(const std::string& event, DWORD ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first wait, so an event recorded earlier counts at once.
    // Events stay in the list, so waiting again for the same text also succeeds immediately.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(const std::string& e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(e);
    }
    // Notified after the inner block has released the mutex, so the woken waiter can take it
    // without blocking on this thread.
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Another module on the same bus, sending to the connection.
class Peer {
 public:
  Peer() {
    PlxCreatePolicyOID(kPeerOid, &oid_);
    status = KAVORegisterModule(&module_, oid_);
    PlxCreatePolicyOID(kControllerModuleOid, &destination_);
  }
  ~Peer() {
    // Only a module that was registered is unregistered, and this comes before its OID handles are
    // closed.
    if (KavoSucceeded(status)) KAVOUnregisterModule(module_);
    PlxClose(destination_);
    PlxClose(oid_);
  }
  DWORD Send(DWORD id, const std::string& data, std::string* answer = nullptr) {
    HANDLE m = KAVOCreateMessage(id);
    if (!data.empty()) KAVOSetMessageData(m, data.data(), static_cast<DWORD>(data.size()));
    DWORD result = KAVOSendMessage(module_, destination_, m, 5000);
    if (answer != nullptr) {
      LONG size = KAVOGetResponseDataSize(m);
      // A size of zero or less gives an empty answer, so a negative result never becomes a huge
      // string length.
      answer->assign(size > 0 ? static_cast<size_t>(size) : 0, '\0');
      if (size > 0) KAVOGetResponseData(m, answer->data(), static_cast<DWORD>(size));
    }
    KAVODeleteMessage(m);
    return result;
  }
  DWORD status = 0;

 private:
  HANDLE oid_ = nullptr, destination_ = nullptr, module_ = nullptr;
};

// The order of declaration matters: locals are destroyed in reverse, so the peer unregisters while
// the agent still runs, and the client outlives the plug-in that calls it.
TEST(PumpWithStandInAgent, MessageChangeNoticeAndStop) {
  agentlinktest::StandInAgent agent(kStore);
  ASSERT_TRUE(agent.Started());
  WaitingClient client;
  std::unique_ptr<IKavoPlugIn> plugin(CreateKavoPlugIn({"1.3.6.1.4.1.7193.20"}, &client));
  ASSERT_NE(plugin, nullptr);
  ASSERT_TRUE(plugin->Run());

  Peer peer;
  ASSERT_TRUE(KavoSucceeded(peer.status)) << std::hex << peer.status;
  std::string answer;
  EXPECT_EQ(peer.Send(0x04550001, "ping", &answer), kKavoOk);
  EXPECT_EQ(answer, "pong");
  EXPECT_TRUE(client.WaitFor(std::string("message ping from ") + kPeerOid));

  // A change of a watched variable reaches the client as a change notice.
  testsupport::ProcessResult r = agent.Client("/Set:1.3.6.1.4.1.7193.20.5 /Int:7");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_TRUE(client.WaitFor("changed 1.3.6.1.4.1.7193.20.5"));

  // The stop message: the client hears it, later messages are refused.
  EXPECT_EQ(peer.Send(0x04000003, ""), kKavoOk);
  EXPECT_TRUE(client.WaitFor("stop"));
  // The refusal is seen by the sender as a result code; "late" must also be missing from the final
  // event list.
  EXPECT_EQ(peer.Send(0x04550001, "late"), kKavoNotHandled);
  EXPECT_FALSE(plugin->Run());
  plugin->Stop();
  EXPECT_EQ(plugin->WaitFor(0), WAIT_FAILED);  // the pump thread is finished
  plugin.reset();
  // Compared after the plug-in is gone. The exact list also proves that "end" arrived, which
  // nothing above waits for, and that no event came twice.
  EXPECT_EQ(client.Events(), (std::vector<std::string>{std::string("message ping from ") + kPeerOid, "begin",
                                                       "changed 1.3.6.1.4.1.7193.20.5", "end", "stop"}));
}

}  // namespace
