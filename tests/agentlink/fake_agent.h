// An in-process stand-in for both agent libraries, stored directly into the
// binding slots: OID objects, policy variables and messages are objects of this
// fake, and sends to the policy manager are answered from an in-memory store.
// Tests inspect the calls made and inject failures by function name.
#pragma once
#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "agentlink/core/delay_load.h"

namespace fake {

// Makes a binding slot act as a function that its loaded library lacks: every
// call throws the BindingFailure that the slot's thunk would throw. The Agent's
// destructor puts the thunks back. Slots of the same type share the names, so
// break one slot of a type at a time.
template <typename Fn>
struct MissingFunction;
template <typename R, typename... Args>
struct MissingFunction<R(WINAPI*)(Args...)> {
  static inline std::string library, name;
  static R WINAPI Call(Args...) { throw BindingFailure(kDelayLoadProcNotFound, library, name, ERROR_PROC_NOT_FOUND); }
};
template <typename Fn>
void MakeMissing(Fn& slot, const char* library, const char* name) {
  MissingFunction<Fn>::library = library;
  MissingFunction<Fn>::name = name;
  slot = &MissingFunction<Fn>::Call;
}
#define FAKE_MISSING(library, slot) ::fake::MakeMissing(slot, library, #slot)

using Cell = std::variant<int32_t, std::string, std::wstring>;
struct Value {
  enum Kind { kEmpty, kInt, kString, kWString, kTable } kind = kEmpty;
  int32_t i = 0;
  std::string s;
  std::wstring w;
  uint32_t columns = 0;
  std::vector<std::vector<Cell>> rows;

  static Value Int(int32_t v) { Value x; x.kind = kInt; x.i = v; return x; }
  static Value Str(std::string v) { Value x; x.kind = kString; x.s = std::move(v); return x; }
  static Value WStr(std::wstring v) { Value x; x.kind = kWString; x.w = std::move(v); return x; }
  static Value Table(uint32_t columns, std::vector<std::vector<Cell>> rows = {}) {
    Value x; x.kind = kTable; x.columns = columns; x.rows = std::move(rows); return x;
  }
};

struct Message {
  DWORD id = 0;
  std::string data;
  std::string response;
  bool hasResponse = false;
  std::string sender;  // dotted OID text
  bool deleted = false;
};

// What a send does, after the fake has recorded it. Return the bus status and
// set message.response as the answer.
using SendHandler = std::function<DWORD(const std::string& destination, Message& message)>;

class Agent {
 public:
  // Puts every fake into the slots and clears the state; the destructor puts
  // the binding thunks back.
  Agent();
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  static Agent& Current();

  // Policy store of the fake policy manager.
  std::map<std::string, Value> store;

  // Calls in order: "KAVOInitialize", "PlxCreateUserSessionPolicyOID 1.3...",
  // "send 24030001 1.3.6.1.4.1.7193.11.1.15", "post ...", "PlxClose" ...
  std::vector<std::string> calls;
  int Count(const std::string& prefix) const;
  bool Called(const std::string& prefix) const { return Count(prefix) > 0; }

  // A function named here returns the given value instead of working (status,
  // LONG result, or for KAVOCreateMessage 0 when present). `failAfter` lets the
  // first n calls work.
  std::map<std::string, int64_t> fail;
  std::map<std::string, int> failAfter;

  // Replaces the default answer of sends (the policy manager, an alert
  // handler that accepts, and the VCH module that accepts).
  SendHandler onSend;
  // The default handler, for use inside a custom one.
  DWORD DefaultSend(const std::string& destination, Message& message);

  // Subscriptions seen by the policy manager (dotted OIDs); cleared by an
  // unsubscribe request.
  std::vector<std::string> subscriptions;
  int unsubscribeRequests = 0;
  // Alerts received: packed bytes.
  std::vector<std::string> alerts;

  // A message of this fake, as the bus would hand it to a module procedure.
  HANDLE NewMessage(DWORD id, const std::string& data, const std::string& sender = "");
  Message* Find(HANDLE message);
  // Handles of OID objects, variables and messages still open.
  int OpenObjects() const;

  // The pump: messages queued here are handed to the procedure by a running
  // KAVORunMessagePump; Deliver waits for the answer.
  DWORD Deliver(HANDLE message, DWORD timeoutMs = 10000);
  bool PumpRunning() const;

  // Helpers for packing.
  static std::string PackOid(const std::string& dotted);
  static std::string UnpackOid(const void* packed);
  // A POLICY_CHANGED_NOTICE body for these OIDs.
  static std::string ChangeNotice(const std::vector<std::string>& oids);

  // internal state, used by the fake functions
  struct Object;
  // Objects outlive one Agent: the request layer keeps its policy manager OID
  // object for the life of the process.
  static std::map<uintptr_t, Object*>& Objects();
  uintptr_t firstHandle = 0;
  std::recursive_mutex mutex;
  bool ShouldFail(const std::string& name, int64_t& value);
  HANDLE Add(Object* object);
  Object* Get(HANDLE handle);

  // pump state
  struct Delivery {
    HANDLE message;
    DWORD answer = 0;
    bool done = false;
  };
  std::deque<Delivery*> queue;
  HANDLE queueEvent = nullptr;
  HANDLE doneEvent = nullptr;
  bool pumpStop = false;
  bool pumpRunning = false;
};

}  // namespace fake
