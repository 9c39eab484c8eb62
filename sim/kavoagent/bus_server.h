// The agent's message bus: modules of any process register under an OID on
// the pipe; the bus routes each message to the module under its destination
// OID and the answer back. Built-in modules are answered inside the agent.
#pragma once
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/handles.h"
#include "kavo_oid.h"
#include "kavo_pipe.h"

namespace kavosim {

// One line of the agent's log: standard output, or the file set below.
void AgentLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool SetAgentLogFile(const std::string& path);
// Waits up to `ms` until every logged line is written.
void FlushAgentLog(DWORD ms);

// The sender of a message: its module OID and the registration it came
// through (several connections may hold one OID).
struct Sender {
  OidParts oid;
  uint64_t registration = 0;
};

class BusServer {
 public:
  // Answers one message: returns the bus status and fills the response data.
  using Handler =
      std::function<uint32_t(const Sender& sender, uint32_t id, const std::string& data, std::string* response)>;
  // A registration ended; lastOfOid when no other connection holds its OID.
  using GoneCallback = std::function<void(const Sender& module, bool lastOfOid)>;

  explicit BusServer(std::string pipeName);
  ~BusServer();

  void AddBuiltInModule(const OidParts& oid, Handler handler);
  void OnModuleGone(GoneCallback cb) { gone_.push_back(std::move(cb)); }
  // A stop frame must carry this token; without one, no client can stop the agent.
  void SetStopToken(std::string token) { stopToken_ = std::move(token); }

  // Creates the first pipe instance; false when the name is taken or invalid.
  bool Listen(std::string* error);
  // Serves until stopEvent is signalled or a client asks the agent to stop.
  // `onStopped` runs once the pipe takes no more clients and before the
  // connected clients are let go, so that whoever waited for the stop may
  // start another agent of the same name.
  void Serve(HANDLE stopEvent, const std::function<void()>& onStopped = {});

  // Queues a message from a built-in module; does not wait for the answer.
  // `registration` 0 lets the bus pick one holder of the OID.
  uint32_t Post(const OidParts& sender, const OidParts& destination, uint64_t registration, uint32_t id,
                std::string data);

 private:
  struct Delivery;
  struct Module;
  struct Connection;

  static DWORD WINAPI ThreadStart(void* param);
  void ConnectionThread(const std::shared_ptr<Connection>& conn);
  void ReadFrames(const std::shared_ptr<Connection>& conn);
  bool HandleFrame(const std::shared_ptr<Connection>& conn, const Frame& f);
  // Empty when the sender's connection went away while it waited.
  std::string HandleSend(const std::shared_ptr<Connection>& conn, const std::string& payload);
  bool StopAllowed(const std::string& token) const;
  void Accept(unique_handle pipe);
  void Refuse(unique_handle pipe, const char* why);
  void ReleaseRefused(bool all);
  uint32_t Enqueue(const std::shared_ptr<Module>& target, const std::shared_ptr<Delivery>& d);  // under mu_
  void Unqueue(const std::shared_ptr<Module>& target, const std::shared_ptr<Delivery>& d);      // under mu_
  std::shared_ptr<Module> PickTarget(const OidParts& oid, uint64_t registration);              // under mu_
  void Dispatch(const std::shared_ptr<Module>& m);
  void Complete(const std::shared_ptr<Delivery>& d, uint32_t status, std::string response);
  void DropModule(const std::shared_ptr<Module>& m, const char* why);
  void Reap(bool all);
  size_t LiveConnections();  // under mu_
  unique_handle NewInstance(bool first);

  std::string pipeName_;
  unique_handle listening_;
  unique_handle stopRequested_;
  std::map<OidParts, Handler> builtIn_;
  std::vector<GoneCallback> gone_;
  std::string stopToken_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint32_t nextDelivery_ = 1;
  uint64_t nextRegistration_ = 1;
  size_t queuedBytes_ = 0;  // data of all queued messages
  // The holders of each OID, in the order they registered.
  std::map<OidParts, std::vector<std::shared_ptr<Module>>> modules_;
  std::list<std::shared_ptr<Connection>> connections_;
  // Refused connections, kept open a moment so the client can read why.
  struct Refused {
    unique_handle pipe;
    DWORD since;
  };
  std::deque<Refused> refused_;  // accept thread only
  std::atomic<size_t> bigFrameBytes_{0};
};

}  // namespace kavosim
