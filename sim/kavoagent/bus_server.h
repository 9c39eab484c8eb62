// The agent's message bus: modules of any process register under an OID on
// the pipe; the bus routes each message to the module under its destination
// OID and the answer back. Built-in modules are answered inside the agent.
#pragma once
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kavo_oid.h"
#include "kavo_pipe.h"

namespace kavosim {

// One line of the agent's log: standard output, or the file set below.
void AgentLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool SetAgentLogFile(const std::string& path);
// Waits up to `ms` until every logged line is written.
void FlushAgentLog(DWORD ms);

class BusServer {
 public:
  // Answers one message: returns the bus status and fills the response data.
  using Handler =
      std::function<uint32_t(const OidParts& sender, uint32_t id, const std::string& data, std::string* response)>;
  using GoneCallback = std::function<void(const OidParts& module)>;

  explicit BusServer(std::string pipeName);
  ~BusServer();

  void AddBuiltInModule(const OidParts& oid, Handler handler);
  void OnModuleGone(GoneCallback cb) { gone_.push_back(std::move(cb)); }

  // Creates the first pipe instance; false when the name is taken or invalid.
  bool Listen(std::string* error);
  // Serves until stopEvent is signalled or a client asks the agent to stop.
  // `onStopped` runs once the pipe takes no more clients and before the
  // connected clients are let go, so that whoever waited for the stop may
  // start another agent of the same name.
  void Serve(HANDLE stopEvent, const std::function<void()>& onStopped = {});

  // Queues a message from a built-in module; does not wait for the answer.
  uint32_t Post(const OidParts& sender, const OidParts& destination, uint32_t id, std::string data);

 private:
  struct Delivery;
  struct Module;
  struct Connection;

  void ConnectionThread(std::shared_ptr<Connection> conn);
  bool HandleFrame(const std::shared_ptr<Connection>& conn, const Frame& f);
  std::string HandleSend(const std::shared_ptr<Connection>& conn, const std::string& payload);
  void Dispatch(const std::shared_ptr<Module>& m);
  void Complete(const std::shared_ptr<Delivery>& d, uint32_t status, std::string response);
  void DropModule(const std::shared_ptr<Module>& m, const char* why);
  void Reap(bool all);
  HANDLE NewInstance(bool first);

  std::string pipeName_;
  HANDLE listening_ = nullptr;
  HANDLE stopRequested_ = nullptr;
  std::map<OidParts, Handler> builtIn_;
  std::vector<GoneCallback> gone_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint32_t nextDelivery_ = 1;
  std::map<OidParts, std::shared_ptr<Module>> modules_;
  std::list<std::shared_ptr<Connection>> connections_;
};

}  // namespace kavosim
