/*
 * Imitates the KAVO32 and ZORTAPI libraries inside the test process. Constructing an Agent makes
 * it the current one and points the import pointers at the F_ functions; destroying it restores
 * them, so one Agent is meant to live at a time. Most F_ functions lock its mutex, record the
 * call, look for an injected failure and then work on the object behind a handle. A sent message
 * passes through Send to onSend or DefaultSend, which answers from the store in a simple byte
 * format. Deliver goes the other way: it queues a message for the pump loop and waits for the
 * answer.
 */
#include "fake_agent.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agentlink/core/agent_api.h"
#include "agentlink/core/policy_request.h"

namespace fake {

// What a handle stands for. The kind decides which members have meaning: message belongs to
// kMessage and value to kVar, while oid is used by OIDs, variables and modules.
struct Agent::Object {
  enum Kind { kOid, kVar, kMessage, kModule, kPump } kind;
  std::string oid;
  Value value;
  Message message;
  std::string packed;  // BndGetPackedOID's bytes, owned by the object
};

namespace {

// Set by the constructor and cleared by the destructor. The fakes use it without a check, so they
// may be called only while an Agent exists.
Agent* g_current = nullptr;
// Runs on across agents and is not reset, so a handle left over from an earlier test cannot name
// an object of a later one.
uintptr_t g_nextHandle = 0x1000;

// Fixed width keeps call records comparable: 0x2a becomes "0000002a".
std::string Hex(DWORD v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08lx", v);
  return text;
}

void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
// Moves the caller's pointer past the number. Nothing here knows where the data ends, so the
// caller must supply a complete package. The memcpy allows any alignment.
uint32_t GetU32(const char*& at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  at += 4;
  return v;
}
// Writes a tag byte (0 number, 1 narrow text, 2 wide text), then the number or a length followed
// by the characters. The text "KB1" takes 1 + 4 + 3 = 8 bytes. GetCell must be changed together
// with this.
void PutCell(std::string& out, const Cell& cell) {
  if (std::holds_alternative<int32_t>(cell)) {
    out += '\0';
    PutU32(out, static_cast<uint32_t>(std::get<int32_t>(cell)));
  } else if (std::holds_alternative<std::string>(cell)) {
    const std::string& s = std::get<std::string>(cell);
    out += '\1';
    PutU32(out, static_cast<uint32_t>(s.size()));
    out += s;
  } else {
    const std::wstring& w = std::get<std::wstring>(cell);
    out += '\2';
    PutU32(out, static_cast<uint32_t>(w.size()));
    // The length written above counts characters, and a wchar_t has two bytes on Windows. GetCell
    // doubles the count again when it steps over the text.
    out.append(reinterpret_cast<const char*>(w.data()), w.size() * 2);
  }
}
Cell GetCell(const char*& at) {
  char tag = *at++;
  if (tag == 0) return static_cast<int32_t>(GetU32(at));
  uint32_t n = GetU32(at);
  if (tag == 1) {
    std::string s(at, n);
    at += n;
    return s;
  }
  std::wstring w(reinterpret_cast<const wchar_t*>(at), n);
  at += 2 * n;
  return w;
}
// Writes the kind byte and then one tagged cell or, for a table, the column count, the row count
// and the cells row by row. Kinds without a case here consist of the kind byte alone.
std::string Serialize(const Value& v) {
  std::string out(1, static_cast<char>(v.kind));
  switch (v.kind) {
    case Value::kInt: PutCell(out, v.i); break;
    case Value::kString: PutCell(out, v.s); break;
    case Value::kWString: PutCell(out, v.w); break;
    case Value::kTable:
      PutU32(out, v.columns);
      PutU32(out, static_cast<uint32_t>(v.rows.size()));
      // Row lengths are not written, so each row must hold exactly v.columns cells for Deserialize
      // to find the row borders again.
      for (const auto& row : v.rows)
        for (const auto& cell : row) PutCell(out, cell);
      break;
    default: break;
  }
  return out;
}
// Reverses Serialize. The kind byte and the cell's own tag must agree, since std::get throws
// std::bad_variant_access for a cell of another type.
Value Deserialize(const char* at) {
  Value v;
  v.kind = static_cast<Value::Kind>(*at++);
  switch (v.kind) {
    case Value::kInt: v.i = std::get<int32_t>(GetCell(at)); break;
    case Value::kString: v.s = std::get<std::string>(GetCell(at)); break;
    case Value::kWString: v.w = std::get<std::wstring>(GetCell(at)); break;
    case Value::kTable: {
      v.columns = GetU32(at);
      uint32_t rows = GetU32(at);
      for (uint32_t r = 0; r < rows; ++r) {
        std::vector<Cell> row;
        for (uint32_t c = 0; c < v.columns; ++c) row.push_back(GetCell(at));
        v.rows.push_back(std::move(row));
      }
      break;
    }
    default: break;
  }
  return v;
}

Agent& A() { return *g_current; }
using Obj = Agent::Object;

// Records a call and says whether it is to fail, with the injected value.
#define FAKE_ENTRY(name, text)                 \
  std::lock_guard<std::recursive_mutex> lock(A().mutex); \
  A().calls.push_back(text);                   \
  int64_t injected = 0;                        \
  bool failing = A().ShouldFail(name, injected)

// Returns null for an unknown handle and also for an object of another kind, so callers need a
// single check.
Obj* Var(HANDLE h) {
  Obj* o = A().Get(h);
  return o != nullptr && o->kind == Obj::kVar ? o : nullptr;
}
Message* Msg(HANDLE h) { return A().Find(h); }

// ---- KAVO32 fakes ----
DWORD WINAPI F_KAVODelayLoadInitialize() {
  // FAKE_ENTRY declares lock, injected and failing in the enclosing scope. The agent therefore
  // stays locked until that scope ends, and the call is recorded even when it is going to fail.
  FAKE_ENTRY("KAVODelayLoadInitialize", "KAVODelayLoadInitialize");
  return failing ? static_cast<DWORD>(injected) : 0;
}
DWORD WINAPI F_KAVOInitialize(DWORD, DWORD) {
  FAKE_ENTRY("KAVOInitialize", "KAVOInitialize");
  return failing ? static_cast<DWORD>(injected) : kKavoOk;
}
DWORD WINAPI F_KAVOUninitialize() {
  FAKE_ENTRY("KAVOUninitialize", "KAVOUninitialize");
  return failing ? static_cast<DWORD>(injected) : kKavoOk;
}
DWORD WINAPI F_KAVORegisterModule(HANDLE* module, HANDLE oid) {
  FAKE_ENTRY("KAVORegisterModule", "KAVORegisterModule");
  if (failing) return static_cast<DWORD>(injected);
  Obj* o = new Obj{Obj::kModule, {}, {}, {}, {}};
  // The module takes over the text of the OID object. With an unknown handle its own OID stays
  // empty.
  if (Obj* id = A().Get(oid)) o->oid = id->oid;
  *module = A().Add(o);
  return kKavoOk;
}
// Records the call but leaves the module object in the map, which is why OpenObjects does not
// count modules.
DWORD WINAPI F_KAVOUnregisterModule(HANDLE) {
  FAKE_ENTRY("KAVOUnregisterModule", "KAVOUnregisterModule");
  return failing ? static_cast<DWORD>(injected) : kKavoOk;
}
DWORD WINAPI F_KAVOInitMessagePump(HANDLE, HANDLE* pump) {
  FAKE_ENTRY("KAVOInitMessagePump", "KAVOInitMessagePump");
  if (failing) return static_cast<DWORD>(injected);
  *pump = A().Add(new Obj{Obj::kPump, {}, {}, {}, {}});
  // Without this, a stop left from an earlier pump would end the next loop at once.
  A().pumpStop = false;
  return kKavoOk;
}
// Runs on the calling thread until KAVOStopMessagePump is called, handing queued deliveries to
// proc one at a time in the order they arrived.
DWORD WINAPI F_KAVORunMessagePump(HANDLE, KavoModuleProc proc, void* context) {
  {
    // The extra block releases the lock before the loop. Holding it would keep Deliver and the
    // stop call on other threads from getting in.
    FAKE_ENTRY("KAVORunMessagePump", "KAVORunMessagePump");
    if (failing) return static_cast<DWORD>(injected);
    A().pumpRunning = true;
  }
  for (;;) {
    Agent::Delivery* d = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(A().mutex);
      // Stop is tested before the queue, so deliveries still waiting at that moment get no answer
      // and run into Deliver's timeout.
      if (A().pumpStop) break;
      if (!A().queue.empty()) {
        d = A().queue.front();
        A().queue.pop_front();
      }
    }
    if (d == nullptr) {
      // The wait is short so that the stop flag and the queue are looked at again even if no
      // signal arrives.
      WaitForSingleObject(A().queueEvent, 20);
      continue;
    }
    // The handler runs without the lock, so other threads can go on using the fakes while it
    // works.
    DWORD answer = proc(nullptr, d->message, context);
    {
      std::lock_guard<std::recursive_mutex> lock(A().mutex);
      // The answer and the done mark are set under one lock, so Deliver cannot see the mark
      // without the answer.
      d->answer = answer;
      d->done = true;
    }
    SetEvent(A().doneEvent);
  }
  std::lock_guard<std::recursive_mutex> lock(A().mutex);
  A().pumpRunning = false;
  return kKavoOk;
}
DWORD WINAPI F_KAVOStopMessagePump(HANDLE) {
  FAKE_ENTRY("KAVOStopMessagePump", "KAVOStopMessagePump");
  if (failing) return static_cast<DWORD>(injected);
  A().pumpStop = true;
  // Wakes a loop that is waiting for messages, so it sees the stop flag without sitting out its
  // wait.
  SetEvent(A().queueEvent);
  return kKavoOk;
}
HANDLE WINAPI F_KAVOCreateMessage(DWORD id) {
  FAKE_ENTRY("KAVOCreateMessage", "KAVOCreateMessage " + Hex(id));
  if (failing) return nullptr;
  Obj* o = new Obj{Obj::kMessage, {}, {}, {}, {}};
  o->message.id = id;
  return A().Add(o);
}
// Returns nothing, so an injected failure has no effect here.
void WINAPI F_KAVODeleteMessage(HANDLE message) {
  FAKE_ENTRY("KAVODeleteMessage", "KAVODeleteMessage");
  (void)failing;
  auto& objects = Agent::Objects();
  auto it = objects.find(reinterpret_cast<uintptr_t>(message));
  if (it != objects.end() && it->second->kind == Obj::kMessage) {
    delete it->second;
    objects.erase(it);
  } else {
    // Leaves a trace of a double or wrong delete. The text starts with the function's name, so
    // Count("KAVODeleteMessage") includes this entry besides the normal one.
    A().calls.push_back("KAVODeleteMessage of an unknown message");
  }
}
DWORD WINAPI F_KAVOSetMessageData(HANDLE message, const void* data, DWORD size) {
  FAKE_ENTRY("KAVOSetMessageData", "KAVOSetMessageData");
  if (failing) return static_cast<DWORD>(injected);
  Message* m = Msg(message);
  if (m == nullptr) return 0x84000002;
  m->data.assign(static_cast<const char*>(data), size);
  return kKavoOk;
}
// Takes the lock but records nothing and cannot be made to fail.
DWORD WINAPI F_KAVOGetMessageID(HANDLE message) {
  std::lock_guard<std::recursive_mutex> lock(A().mutex);
  Message* m = Msg(message);
  return m != nullptr ? m->id : 0;
}
LONG WINAPI F_KAVOGetMessageDataSize(HANDLE message) {
  FAKE_ENTRY("KAVOGetMessageDataSize", "KAVOGetMessageDataSize");
  if (failing) return static_cast<LONG>(injected);
  Message* m = Msg(message);
  return m != nullptr ? static_cast<LONG>(m->data.size()) : -1;
}
// Points into the message itself, so the address is good only until the data is replaced or the
// message is deleted.
void* WINAPI F_KAVOGetMessageDataBuffer(HANDLE message) {
  std::lock_guard<std::recursive_mutex> lock(A().mutex);
  Message* m = Msg(message);
  return m != nullptr ? m->data.data() : nullptr;
}
// Shared by send and post; the caller already holds the lock. The record reads like "send 0000002a
// 1.3.6", with "?" for an unknown destination. Failures are looked up under "send" or "post", not
// under the API function's name.
DWORD Send(const char* kind, HANDLE, HANDLE destination, HANDLE message) {
  Message* m = Msg(message);
  Obj* dest = A().Get(destination);
  std::string destText = dest != nullptr ? dest->oid : "?";
  A().calls.push_back(std::string(kind) + " " + Hex(m != nullptr ? m->id : 0) + " " + destText);
  int64_t injected = 0;
  if (A().ShouldFail(kind, injected)) return static_cast<DWORD>(injected);
  if (m == nullptr) return 0x84000002;
  // A test's onSend replaces the default handling completely. It runs with the lock held, and
  // because the mutex is recursive it may call other fakes on the same thread.
  return A().onSend ? A().onSend(destText, *m) : A().DefaultSend(destText, *m);
}
DWORD WINAPI F_KAVOSendMessage(HANDLE module, HANDLE destination, HANDLE message, DWORD) {
  std::lock_guard<std::recursive_mutex> lock(A().mutex);
  return Send("send", module, destination, message);
}
// Handled at once, just like a send, so the effects are visible on return. Only the record and the
// failure key differ.
DWORD WINAPI F_KAVOPostMessage(HANDLE module, HANDLE destination, HANDLE message, DWORD) {
  std::lock_guard<std::recursive_mutex> lock(A().mutex);
  return Send("post", module, destination, message);
}
LONG WINAPI F_KAVOGetResponseDataSize(HANDLE message) {
  FAKE_ENTRY("KAVOGetResponseDataSize", "KAVOGetResponseDataSize");
  if (failing) return static_cast<LONG>(injected);
  Message* m = Msg(message);
  return m != nullptr ? static_cast<LONG>(m->response.size()) : -1;
}
LONG WINAPI F_KAVOGetResponseData(HANDLE message, void* buffer, DWORD size) {
  std::lock_guard<std::recursive_mutex> lock(A().mutex);
  Message* m = Msg(message);
  if (m == nullptr) return -1;
  // Copies no more than the buffer holds and returns the number of bytes copied. No terminator is
  // added.
  DWORD n = std::min<DWORD>(size, static_cast<DWORD>(m->response.size()));
  std::memcpy(buffer, m->response.data(), n);
  return static_cast<LONG>(n);
}
void* WINAPI F_KAVOGetResponseDataBuffer(HANDLE message) {
  std::lock_guard<std::recursive_mutex> lock(A().mutex);
  Message* m = Msg(message);
  return m != nullptr ? m->response.data() : nullptr;
}
DWORD WINAPI F_KAVOSetResponseData(HANDLE message, const void* data, DWORD size) {
  FAKE_ENTRY("KAVOSetResponseData", "KAVOSetResponseData");
  if (failing) return static_cast<DWORD>(injected);
  Message* m = Msg(message);
  if (m == nullptr) return 0x84000002;
  m->response.assign(static_cast<const char*>(data), size);
  // Lets a test tell an empty response from no response at all.
  m->hasResponse = true;
  return kKavoOk;
}
DWORD WINAPI F_KAVOGetSender(HANDLE message, HANDLE oid) {
  FAKE_ENTRY("KAVOGetSender", "KAVOGetSender");
  if (failing) return static_cast<DWORD>(injected);
  Message* m = Msg(message);
  Obj* o = A().Get(oid);
  if (m == nullptr || o == nullptr) return 0x84000002;
  // The result goes into an OID object that the caller created beforehand; no new handle is made.
  o->oid = m->sender;
  return kKavoOk;
}

// ---- ZORTAPI fakes ----
LONG WINAPI F_PlxInitLibrary() {
  FAKE_ENTRY("PlxInitLibrary", "PlxInitLibrary");
  return failing ? static_cast<LONG>(injected) : 0;
}
// Common part of the two OID constructors, which differ in the name used for the record and for
// failures. A null text is recorded as "(null)" and gives an empty OID.
LONG CreateOid(const char* name, const char* text, HANDLE* oid) {
  FAKE_ENTRY(name, std::string(name) + " " + (text != nullptr ? text : "(null)"));
  if (failing) return static_cast<LONG>(injected);
  Obj* o = new Obj{Obj::kOid, text != nullptr ? text : "", {}, {}, {}};
  *oid = A().Add(o);
  return 0;
}
LONG WINAPI F_PlxCreatePolicyOID(const char* text, HANDLE* oid) { return CreateOid("PlxCreatePolicyOID", text, oid); }
LONG WINAPI F_PlxCreateUserSessionPolicyOID(const char* text, HANDLE* oid) {
  return CreateOid("PlxCreateUserSessionPolicyOID", text, oid);
}
LONG WINAPI F_PlxGetOID(HANDLE object, char* buffer, DWORD size) {
  FAKE_ENTRY("PlxGetOID", "PlxGetOID");
  if (failing) return static_cast<LONG>(injected);
  Obj* o = A().Get(object);
  if (o == nullptr) return -8;
  // A null buffer asks for the needed size, terminator included: "1.3" gives 4. A second call with
  // a buffer of at least that size gets the text, and a smaller one gets -2.
  if (buffer == nullptr) return static_cast<LONG>(o->oid.size() + 1);
  if (size < o->oid.size() + 1) return -2;
  std::memcpy(buffer, o->oid.c_str(), o->oid.size() + 1);
  return 0;
}
LONG WINAPI F_PlxCreatePolicyVar(HANDLE* var) {
  FAKE_ENTRY("PlxCreatePolicyVar", "PlxCreatePolicyVar");
  if (failing) return static_cast<LONG>(injected);
  *var = A().Add(new Obj{Obj::kVar, {}, {}, {}, {}});
  return 0;
}
LONG WINAPI F_PlxSetOID(HANDLE object, const char* text) {
  // The text becomes part of the record, so it must not be null.
  FAKE_ENTRY("PlxSetOID", std::string("PlxSetOID ") + text);
  if (failing) return static_cast<LONG>(injected);
  Obj* o = A().Get(object);
  if (o == nullptr) return -8;
  o->oid = text;
  return 0;
}
LONG WINAPI F_PlxClose(HANDLE object) {
  FAKE_ENTRY("PlxClose", "PlxClose");
  // An injected failure leaves the object open, so OpenObjects still counts it.
  if (failing) return static_cast<LONG>(injected);
  auto& objects = Agent::Objects();
  auto it = objects.find(reinterpret_cast<uintptr_t>(object));
  if (it == objects.end()) {
    A().calls.push_back("PlxClose of an unknown handle");
    return -8;
  }
  delete it->second;
  objects.erase(it);
  return 0;
}
LONG WINAPI F_PlxGetInt(HANDLE var, LONG* value) {
  FAKE_ENTRY("PlxGetInt", "PlxGetInt");
  if (failing) return static_cast<LONG>(injected);
  Obj* o = Var(var);
  // Values are not converted: a string variable holding digits is refused here just like an
  // unknown handle.
  if (o == nullptr || o->value.kind != Value::kInt) return -6;
  *value = o->value.i;
  return 0;
}
// Follows the same two-call protocol as PlxGetOID. Sizes count characters, not bytes, so wide
// "abc" needs size 4 although 8 bytes are copied.
template <typename Char>
LONG CopyText(const std::basic_string<Char>& text, Char* buffer, DWORD size) {
  if (buffer == nullptr) return static_cast<LONG>(text.size() + 1);
  if (size < text.size() + 1) return -2;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(Char));
  return 0;
}
LONG WINAPI F_PlxGetStringA(HANDLE var, char* buffer, DWORD size) {
  FAKE_ENTRY("PlxGetStringA", "PlxGetStringA");
  if (failing) return static_cast<LONG>(injected);
  Obj* o = Var(var);
  if (o == nullptr || o->value.kind != Value::kString) return -6;
  return CopyText(o->value.s, buffer, size);
}
LONG WINAPI F_PlxGetStringW(HANDLE var, wchar_t* buffer, DWORD size) {
  FAKE_ENTRY("PlxGetStringW", "PlxGetStringW");
  if (failing) return static_cast<LONG>(injected);
  Obj* o = Var(var);
  if (o == nullptr || o->value.kind != Value::kWString) return -6;
  return CopyText(o->value.w, buffer, size);
}
LONG WINAPI F_PlxSetValue(HANDLE var, const PlxValue* value) {
  FAKE_ENTRY("PlxSetValue", "PlxSetValue");
  if (failing) return static_cast<LONG>(injected);
  Obj* o = Var(var);
  // Integers are the one type accepted here. The new value replaces whatever the variable held, a
  // table included.
  if (o == nullptr || value->type != kPlxTypeInteger) return -5;
  o->value = Value::Int(value->value);
  return 0;
}
LONG WINAPI F_PlxGetTableDimensions(HANDLE var, DWORD* rows, DWORD* columns) {
  FAKE_ENTRY("PlxGetTableDimensions", "PlxGetTableDimensions");
  if (failing) return static_cast<LONG>(injected);
  Obj* o = Var(var);
  if (o == nullptr || o->value.kind != Value::kTable) return -6;
  *rows = static_cast<DWORD>(o->value.rows.size());
  *columns = o->value.columns;
  return 0;
}
LONG WINAPI F_PlxInsertRow(HANDLE var, DWORD index) {
  FAKE_ENTRY("PlxInsertRow", "PlxInsertRow " + std::to_string(index));
  if (failing) return static_cast<LONG>(injected);
  Obj* o = Var(var);
  if (o == nullptr || o->value.kind != Value::kTable) return -6;
  auto& rows = o->value.rows;
  // The append marker is turned into the current row count, after which both ways of appending are
  // the same.
  if (index == kPlxAppendRow) index = static_cast<DWORD>(rows.size());
  // An index equal to the row count is valid and adds at the end. With 2 rows, 0 to 2 are accepted
  // and 3 gives -7.
  if (index > rows.size()) return -7;
  // New cells start as empty narrow strings, so reading one as a number or as wide text gives -7
  // until it has been set.
  rows.insert(rows.begin() + index, std::vector<Cell>(o->value.columns, Cell(std::string())));
  return 0;
}
LONG WINAPI F_PlxRemoveRow(HANDLE var, DWORD index) {
  FAKE_ENTRY("PlxRemoveRow", "PlxRemoveRow " + std::to_string(index));
  if (failing) return static_cast<LONG>(injected);
  Obj* o = Var(var);
  if (o == nullptr || o->value.kind != Value::kTable) return -6;
  if (index >= o->value.rows.size()) return -7;
  o->value.rows.erase(o->value.rows.begin() + index);
  return 0;
}
// Returns null for anything but an existing cell of a table. The pointer goes stale when rows are
// inserted or removed, so it is used within a single call.
Cell* CellOf(HANDLE var, DWORD row, DWORD column) {
  Obj* o = Var(var);
  if (o == nullptr || o->value.kind != Value::kTable || row >= o->value.rows.size() || column >= o->value.columns)
    return nullptr;
  return &o->value.rows[row][column];
}
LONG WINAPI F_PlxGetCellInt(HANDLE var, DWORD row, DWORD column, LONG* value) {
  FAKE_ENTRY("PlxGetCellInt", "PlxGetCellInt");
  if (failing) return static_cast<LONG>(injected);
  Cell* c = CellOf(var, row, column);
  if (c == nullptr || !std::holds_alternative<int32_t>(*c)) return -7;
  *value = std::get<int32_t>(*c);
  return 0;
}
LONG WINAPI F_PlxGetCellStringA(HANDLE var, DWORD row, DWORD column, char* buffer, DWORD size) {
  FAKE_ENTRY("PlxGetCellStringA", "PlxGetCellStringA");
  if (failing) return static_cast<LONG>(injected);
  Cell* c = CellOf(var, row, column);
  if (c == nullptr || !std::holds_alternative<std::string>(*c)) return -7;
  return CopyText(std::get<std::string>(*c), buffer, size);
}
LONG WINAPI F_PlxGetCellStringW(HANDLE var, DWORD row, DWORD column, wchar_t* buffer, DWORD size) {
  FAKE_ENTRY("PlxGetCellStringW", "PlxGetCellStringW");
  if (failing) return static_cast<LONG>(injected);
  Cell* c = CellOf(var, row, column);
  if (c == nullptr || !std::holds_alternative<std::wstring>(*c)) return -7;
  return CopyText(std::get<std::wstring>(*c), buffer, size);
}
// Setting a cell also sets its type; the fake keeps no type per column. The string setters below
// do the same.
LONG WINAPI F_PlxSetCellInt(HANDLE var, DWORD row, DWORD column, LONG value) {
  FAKE_ENTRY("PlxSetCellInt", "PlxSetCellInt");
  if (failing) return static_cast<LONG>(injected);
  Cell* c = CellOf(var, row, column);
  if (c == nullptr) return -7;
  *c = static_cast<int32_t>(value);
  return 0;
}
LONG WINAPI F_PlxSetCellStringA(HANDLE var, DWORD row, DWORD column, const char* text) {
  FAKE_ENTRY("PlxSetCellStringA", "PlxSetCellStringA");
  if (failing) return static_cast<LONG>(injected);
  Cell* c = CellOf(var, row, column);
  if (c == nullptr) return -7;
  *c = std::string(text);
  return 0;
}
LONG WINAPI F_PlxSetCellStringW(HANDLE var, DWORD row, DWORD column, const wchar_t* text) {
  FAKE_ENTRY("PlxSetCellStringW", "PlxSetCellStringW");
  if (failing) return static_cast<LONG>(injected);
  Cell* c = CellOf(var, row, column);
  if (c == nullptr) return -7;
  *c = std::wstring(text);
  return 0;
}
LONG WINAPI F_BndGetPackedOID(HANDLE object, const void** packed) {
  FAKE_ENTRY("BndGetPackedOID", "BndGetPackedOID");
  // -3 is a warning: the packed form is given all the same.
  if (failing && injected != -3) return static_cast<LONG>(injected);
  Obj* o = A().Get(object);
  if (o == nullptr) return -8;
  // The object keeps the bytes because the caller receives a bare pointer. It is good until the
  // next call for the same object or until that object is closed.
  o->packed = Agent::PackOid(o->oid);
  *packed = o->packed.data();
  return failing ? static_cast<LONG>(injected) : 0;
}
// Works out the length from the leading count: two bytes for the count and four for each number,
// so "1.3.6" gives 2 + 4 * 3 = 14.
LONG WINAPI F_BndGetPackedOIDSize(const void* packed) {
  uint16_t n;
  std::memcpy(&n, packed, 2);
  return 2 + 4 * n;
}
LONG WINAPI F_BndSetOidFromPackedData(HANDLE oid, const void* packed) {
  FAKE_ENTRY("BndSetOidFromPackedData", "BndSetOidFromPackedData");
  if (failing) return static_cast<LONG>(injected);
  Obj* o = A().Get(oid);
  if (o == nullptr) return -8;
  o->oid = Agent::UnpackOid(packed);
  return 0;
}
// The bytes must begin at the value's kind, so the four-byte status in front of a get response has
// to be skipped first. The variable's OID is left as it was.
LONG WINAPI F_BndUnpackPolicyGetPackage(HANDLE var, const void* bytes, DWORD size) {
  FAKE_ENTRY("BndUnpackPolicyGetPackage", "BndUnpackPolicyGetPackage");
  if (failing) return static_cast<LONG>(injected);
  Obj* o = Var(var);
  if (o == nullptr || size == 0) return -10;
  o->value = Deserialize(static_cast<const char*>(bytes));
  return 0;
}
LONG WINAPI F_BndCreatePolicySetPackage(HANDLE var, void** bytes, DWORD* size) {
  FAKE_ENTRY("BndCreatePolicySetPackage", "BndCreatePolicySetPackage");
  if (failing) return static_cast<LONG>(injected);
  Obj* o = Var(var);
  if (o == nullptr) return -8;
  // The packed OID followed by the value is the layout that DefaultSend takes apart for
  // POLICY_SET_REQUEST.
  std::string package = Agent::PackOid(o->oid) + Serialize(o->value);
  // The caller owns this block and gives it back through BndFreeMemory, whose std::free matches
  // this malloc.
  void* copy = std::malloc(package.size());
  std::memcpy(copy, package.data(), package.size());
  *bytes = copy;
  *size = static_cast<DWORD>(package.size());
  return 0;
}
// Frees the block even when a failure is injected, and reports success.
LONG WINAPI F_BndFreeMemory(void* bytes) {
  FAKE_ENTRY("BndFreeMemory", "BndFreeMemory");
  (void)failing;
  std::free(bytes);
  return 0;
}

}  // namespace

// One map for all agents, created on first use. OpenObjects separates the current agent's objects
// from older ones by handle value.
std::map<uintptr_t, Agent::Object*>& Agent::Objects() {
  static std::map<uintptr_t, Object*> objects;
  return objects;
}

Agent& Agent::Current() { return *g_current; }

Agent::Agent() {
  g_current = this;
  // Noted before this agent adds anything, so its own objects all have larger handles.
  firstHandle = g_nextHandle;
  // Both events reset themselves after releasing one waiter. The waiting loops therefore rely on
  // the queue and the done mark, with the events merely shortening the wait.
  queueEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  doneEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  KAVODelayLoadInitialize = F_KAVODelayLoadInitialize;
  KAVOInitialize = F_KAVOInitialize;
  KAVOUninitialize = F_KAVOUninitialize;
  KAVORegisterModule = F_KAVORegisterModule;
  KAVOUnregisterModule = F_KAVOUnregisterModule;
  KAVOInitMessagePump = F_KAVOInitMessagePump;
  KAVORunMessagePump = F_KAVORunMessagePump;
  KAVOStopMessagePump = F_KAVOStopMessagePump;
  KAVOCreateMessage = F_KAVOCreateMessage;
  KAVODeleteMessage = F_KAVODeleteMessage;
  KAVOSetMessageData = F_KAVOSetMessageData;
  KAVOGetMessageID = F_KAVOGetMessageID;
  KAVOGetMessageDataSize = F_KAVOGetMessageDataSize;
  KAVOGetMessageDataBuffer = F_KAVOGetMessageDataBuffer;
  KAVOSendMessage = F_KAVOSendMessage;
  KAVOPostMessage = F_KAVOPostMessage;
  KAVOGetResponseDataSize = F_KAVOGetResponseDataSize;
  KAVOGetResponseData = F_KAVOGetResponseData;
  KAVOGetResponseDataBuffer = F_KAVOGetResponseDataBuffer;
  KAVOSetResponseData = F_KAVOSetResponseData;
  KAVOGetSender = F_KAVOGetSender;
  PlxInitLibrary = F_PlxInitLibrary;
  PlxCreatePolicyOID = F_PlxCreatePolicyOID;
  PlxCreateUserSessionPolicyOID = F_PlxCreateUserSessionPolicyOID;
  PlxGetOID = F_PlxGetOID;
  PlxCreatePolicyVar = F_PlxCreatePolicyVar;
  PlxSetOID = F_PlxSetOID;
  PlxClose = F_PlxClose;
  PlxGetInt = F_PlxGetInt;
  PlxGetStringA = F_PlxGetStringA;
  PlxGetStringW = F_PlxGetStringW;
  PlxSetValue = F_PlxSetValue;
  PlxGetTableDimensions = F_PlxGetTableDimensions;
  PlxInsertRow = F_PlxInsertRow;
  PlxRemoveRow = F_PlxRemoveRow;
  PlxGetCellInt = F_PlxGetCellInt;
  PlxGetCellStringA = F_PlxGetCellStringA;
  PlxGetCellStringW = F_PlxGetCellStringW;
  PlxSetCellInt = F_PlxSetCellInt;
  PlxSetCellStringA = F_PlxSetCellStringA;
  PlxSetCellStringW = F_PlxSetCellStringW;
  BndGetPackedOID = F_BndGetPackedOID;
  BndGetPackedOIDSize = F_BndGetPackedOIDSize;
  BndSetOidFromPackedData = F_BndSetOidFromPackedData;
  BndUnpackPolicyGetPackage = F_BndUnpackPolicyGetPackage;
  BndCreatePolicySetPackage = F_BndCreatePolicySetPackage;
  BndFreeMemory = F_BndFreeMemory;
}

Agent::~Agent() {
  // Comes before g_current is cleared, because the fakes cannot work without a current agent.
  RestoreAgentImportThunks();
  CloseHandle(queueEvent);
  CloseHandle(doneEvent);
  g_current = nullptr;
}

// Matches by prefix, so a name alone also finds records that carry arguments. "KAVOInit" would
// count KAVOInitialize and KAVOInitMessagePump together.
int Agent::Count(const std::string& prefix) const {
  int n = 0;
  for (const auto& c : calls)
    if (c.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

bool Agent::ShouldFail(const std::string& name, int64_t& value) {
  auto it = fail.find(name);
  if (it == fail.end()) return false;
  auto after = failAfter.find(name);
  // Lets a number of calls succeed first: with failAfter at 2, the first two calls pass and the
  // third and later ones fail. The counter moves only for names that also have an entry in fail.
  if (after != failAfter.end() && after->second > 0) {
    --after->second;
    return false;
  }
  value = it->second;
  return true;
}

HANDLE Agent::Add(Object* object) {
  g_nextHandle += 4;
  Objects()[g_nextHandle] = object;
  return reinterpret_cast<HANDLE>(g_nextHandle);
}

Agent::Object* Agent::Get(HANDLE handle) {
  auto it = Objects().find(reinterpret_cast<uintptr_t>(handle));
  return it != Objects().end() ? it->second : nullptr;
}

// The result points into the stored object, so it must not be used after the message is deleted.
Message* Agent::Find(HANDLE message) {
  Object* o = Get(message);
  return o != nullptr && o->kind == Object::kMessage ? &o->message : nullptr;
}

// Builds an incoming message for a test, sender included, without recording a KAVOCreateMessage
// call.
HANDLE Agent::NewMessage(DWORD id, const std::string& data, const std::string& sender) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  Object* o = new Object{Object::kMessage, {}, {}, {}, {}};
  o->message.id = id;
  o->message.data = data;
  o->message.sender = sender;
  return Add(o);
}

// Counts what the code under test left open since this agent was created. Modules, pumps and
// objects carrying the policy manager's OID are left out.
int Agent::OpenObjects() const {
  int n = 0;
  for (const auto& [handle, object] : Objects())
    if (handle > firstHandle && object->kind != Object::kModule && object->kind != Object::kPump &&
        object->oid != kPolicyManagerOid)
      ++n;
  return n;
}

// Plays the receivers behind the known destinations. The return value tells whether the message
// was delivered; the outcome of a policy get or set is a separate four-byte status at the start of
// the response.
DWORD Agent::DefaultSend(const std::string& destination, Message& message) {
  if (destination == kPolicyManagerOid) {
    switch (message.id) {
      case POLICY_GET_REQUEST: {
        std::string oid = UnpackOid(message.data.data());
        auto it = store.find(oid);
        message.response.clear();
        if (it == store.end()) {
          // A missing variable is still a successful delivery. The response then holds the status
          // alone, with no value after it.
          PutU32(message.response, static_cast<uint32_t>(kPolicyNoSuchVariable));
        } else {
          PutU32(message.response, 0);
          message.response += Serialize(it->second);
        }
        break;
      }
      case POLICY_SET_REQUEST: {
        std::string oid = UnpackOid(message.data.data());
        size_t packedSize = static_cast<size_t>(F_BndGetPackedOIDSize(message.data.data()));
        // The value starts right behind the packed OID, at offset 14 for "1.3.6". An existing
        // entry is overwritten and a new one is created.
        store[oid] = Deserialize(message.data.data() + packedSize);
        message.response.clear();
        PutU32(message.response, 0);
        break;
      }
      case POLICY_SUBSCRIBE_REQUEST:
        subscriptions.push_back(UnpackOid(message.data.data()));
        break;
      case POLICY_UNSUBSCRIBE_REQUEST:
        ++unsubscribeRequests;
        // Drops all subscriptions without looking at the OID in the message.
        subscriptions.clear();
        break;
      default:
        return 0x84000001;
    }
    return kKavoOk;
  }
  if (destination == kAlertHandlerOid) {
    // Keeps the raw message bytes for the test to examine.
    alerts.push_back(message.data);
    return kKavoOk;
  }
  if (destination == "1.3.6.1.4.1.7193.11.1.22") return kKavoOk;
  // Other destinations are refused, so a message sent to the wrong OID shows up as an error.
  return 0x84000005;
}

// Hands a message to the pump loop, which must run on another thread, and returns the handler's
// answer, or 0xFFFFFFFF if none came in time. The queue holds a pointer to the local d.
DWORD Agent::Deliver(HANDLE message, DWORD timeoutMs) {
  Delivery d{message};
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    queue.push_back(&d);
  }
  SetEvent(queueEvent);
  DWORD start = GetTickCount();
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      if (d.done) return d.answer;
    }
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
    // 0x20, or 32 ms.
    if (GetTickCount() - start > timeoutMs) {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      for (auto it = queue.begin(); it != queue.end(); ++it)
        if (*it == &d) {
          // An entry the pump has not taken must leave the queue, because d ends with this call.
          queue.erase(it);
          break;
        }
      return 0xFFFFFFFF;
    }
    // The event is shared by all deliveries, so a signal may belong to another one. The loop
    // checks d.done again after each wait.
    WaitForSingleObject(doneEvent, 20);
  }
}

bool Agent::PumpRunning() const { return pumpRunning; }

// Writes a 16-bit count and then one 32-bit number for each part: "1.3.6" becomes the count 3 and
// the numbers 1, 3 and 6, 14 bytes in all. An empty text gives just the count 0.
std::string Agent::PackOid(const std::string& dotted) {
  std::vector<uint32_t> parts;
  size_t at = 0;
  while (at < dotted.size()) {
    size_t dot = dotted.find('.', at);
    // The last part has no dot behind it, so the end of the text closes it, and the step below
    // then moves past the end and finishes the loop.
    if (dot == std::string::npos) dot = dotted.size();
    parts.push_back(static_cast<uint32_t>(std::strtoul(dotted.substr(at, dot - at).c_str(), nullptr, 10)));
    at = dot + 1;
  }
  std::string out;
  uint16_t n = static_cast<uint16_t>(parts.size());
  out.append(reinterpret_cast<const char*>(&n), 2);
  for (uint32_t p : parts) PutU32(out, p);
  return out;
}

// Reverses PackOid. The leading count alone says how much is read, so the bytes must hold a
// complete packed OID.
std::string Agent::UnpackOid(const void* packed) {
  const char* at = static_cast<const char*>(packed);
  uint16_t n;
  std::memcpy(&n, at, 2);
  at += 2;
  std::string text;
  for (uint16_t i = 0; i < n; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(GetU32(at));
  }
  return text;
}

// Builds the data of a change message: a 32-bit number, a 16-bit count, and for each OID a 16-bit
// number before its packed form. For "1.3.6" alone that is 4 + 2 + 2 + 14 = 22 bytes.
std::string Agent::ChangeNotice(const std::vector<std::string>& oids) {
  std::string out;
  PutU32(out, 7);
  uint16_t count = static_cast<uint16_t>(oids.size());
  out.append(reinterpret_cast<const char*>(&count), 2);
  for (const auto& oid : oids) {
    uint16_t unused = 1;
    out.append(reinterpret_cast<const char*>(&unused), 2);
    out += PackOid(oid);
  }
  return out;
}

}  // namespace fake
