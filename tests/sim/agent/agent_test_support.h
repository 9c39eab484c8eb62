// A stand-in agent started for one test, and small owners of bus and policy handles.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "kavo32.h"
#include "paths.h"
#include "process.h"
#include "zortapi.h"

namespace agenttest {

constexpr DWORD kOk = 0x04000000;
constexpr const char* kPolicyManager = "1.3.6.1.4.1.7193.11.1.15";
constexpr const char* kAlertHandler = "1.3.6.1.4.1.7193.11.1.18";
constexpr const char* kVch = "1.3.6.1.4.1.7193.11.1.22";

// A pipe name no other test uses.
std::string UniquePipeName(const std::string& tag);
// Waits until a pipe instance of that name exists.
bool WaitForPipe(const std::string& name, DWORD ms);

// The agent obeys a stop only with the token it was started with: agents this
// process starts and the /Stop it runs share KAVO_STOP_TOKEN (set once).
void EnsureStopToken();

// kavoagent.exe on its own pipe over a store file in a scratch folder; sets
// KAVO_PIPE in this process so that the libraries talk to it.
class Agent {
 public:
  Agent(const std::string& storeXml, const std::string& tag = "agent", const std::string& extraArgs = {});
  ~Agent();
  bool Started() const { return started_; }
  const std::string& Pipe() const { return pipe_; }
  std::string StorePath() const { return dir_.File("store.xml"); }
  std::string AlertPath() const { return dir_.File("alerts.log"); }
  const testsupport::ScratchDir& Dir() const { return dir_; }
  HANDLE Process() const { return child_.Handle(); }
  // Runs kavoagent.exe in client mode against this agent.
  testsupport::ProcessResult Client(const std::string& args) const;
  // Stops the agent; its output.
  std::string Stop();

 private:
  testsupport::ScratchDir dir_;
  std::string pipe_;
  testsupport::Child child_;
  bool started_ = false;
  bool stopped_ = false;
};

class Oid {
 public:
  explicit Oid(const char* text) { status = PlxCreatePolicyOID(text, &h); }
  ~Oid() {
    if (h) PlxClose(h);
  }
  Oid(const Oid&) = delete;
  Oid& operator=(const Oid&) = delete;
  HANDLE h = nullptr;
  LONG status;
};

class Var {
 public:
  Var() { PlxCreatePolicyVar(&h); }
  explicit Var(const char* oid) : Var() { PlxSetOID(h, oid); }
  ~Var() {
    if (h) PlxClose(h);
  }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  HANDLE h = nullptr;
};

class Message {
 public:
  explicit Message(DWORD id, const std::string& data = {}) : h(KAVOCreateMessage(id)) {
    if (h && !data.empty()) KAVOSetMessageData(h, data.data(), static_cast<DWORD>(data.size()));
  }
  ~Message() {
    if (h) KAVODeleteMessage(h);
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  std::string Response() const;
  HANDLE h;
};

// KAVOInitialize and a module registered under `oid`, undone in reverse.
class Module {
 public:
  explicit Module(const char* oid);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  DWORD status = 0;  // of KAVORegisterModule
  HANDLE h = nullptr;
  Oid oid;
  // Sends (or posts) `data` under `id`; the response data go to `response`.
  DWORD Send(const char* dest, DWORD id, const std::string& data, DWORD timeoutMs, std::string* response = nullptr);
  DWORD Post(const char* dest, DWORD id, const std::string& data);
  // A policy request: the policy status of the answer (INT32_MIN when the bus failed) and the rest of it.
  int32_t Policy(DWORD id, const std::string& data, std::string* rest = nullptr, DWORD* busStatus = nullptr);
  // Get of one variable into `var`: the policy status, as the product's request layer reads it.
  int32_t Get(const char* oid, HANDLE var);
  int32_t Set(HANDLE var);
};

std::string PackedOid(const char* oid);
std::string U32(uint32_t v);
std::string U16(uint16_t v);

}  // namespace agenttest
