// Each registered module owns one pipe connection to the agent for its
// requests; its message pump owns a second one on which the agent delivers
// incoming messages one at a time and the pump answers them.
#include "kavo32.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "kavo_bytes.h"
#include "kavo_guard.h"
#include "kavo_pipe.h"

using namespace kavosim;

namespace {

// Requests to the agent that do not wait for another module.
constexpr DWORD kControlTimeoutMs = 10000;
// Extra time given to the agent beyond a send's own time-out before the
// connection is given up.
constexpr DWORD kSendGraceMs = 10000;

// One registered module. The token comes back in the register reply, and a pump's connection
// presents it to be attached to this module.
struct Module {
  std::unique_ptr<PipeConn> conn;
  // Held from writing a request until its reply is read. Replies carry no request number, so two
  // requests interleaved on one pipe could take each other's answers.
  std::mutex sendMutex;
  uint64_t token = 0;
};

struct Pump {
  std::unique_ptr<PipeConn> conn;
  unique_handle stopEvent;
  std::atomic<bool> running{false};
};

// One type serves both directions: a sender fills data and later reads response, while a pump
// callback reads data and fills response.
struct Message {
  uint32_t id = 0;
  std::string data;
  std::string response;
  std::string sender;  // packed OID, set on received messages
};

// Guards the three handle tables and g_next, and is also held while message data or a response is
// replaced.
std::mutex g_mutex;
uintptr_t g_next = 0x10000000;  // apart from the values ZORTAPI.dll hands out
std::map<uintptr_t, std::shared_ptr<Module>> g_modules;
std::map<uintptr_t, std::shared_ptr<Pump>> g_pumps;
std::map<uintptr_t, std::shared_ptr<Message>> g_messages;
// Nesting depth of KAVOInitialize calls. Registering and sending are refused while it is zero.
std::atomic<long> g_initCount{0};

template <typename T>
HANDLE AddHandle(std::map<uintptr_t, std::shared_ptr<T>>& table, std::shared_ptr<T> obj) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The counter moves before use, so the first handle is 0x10000004. All three tables share it, so
  // a message handle passed where a module is expected is simply not found.
  g_next += 4;
  table[g_next] = std::move(obj);
  return reinterpret_cast<HANDLE>(g_next);
}

// Hands out a shared reference, so an object found here stays alive for the caller even if another
// thread removes its handle meanwhile.
template <typename T>
std::shared_ptr<T> GetHandle(std::map<uintptr_t, std::shared_ptr<T>>& table, HANDLE h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = table.find(reinterpret_cast<uintptr_t>(h));
  return it == table.end() ? nullptr : it->second;
}

// Removes the handle but returns the object, so that a destructor that follows runs in the caller,
// after g_mutex is released.
template <typename T>
std::shared_ptr<T> TakeHandle(std::map<uintptr_t, std::shared_ptr<T>>& table, HANDLE h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = table.find(reinterpret_cast<uintptr_t>(h));
  if (it == table.end()) return nullptr;
  auto obj = it->second;
  table.erase(it);
  return obj;
}

// OID objects belong to ZORTAPI.dll; its packing functions are found at run
// time, in the loaded copy or beside this library.
struct Zortapi {
  LONG(WINAPI* getPacked)(HANDLE, const void**) = nullptr;
  LONG(WINAPI* getPackedSize)(const void*) = nullptr;
  LONG(WINAPI* setFromPacked)(HANDLE, const void*) = nullptr;
};

// Searches once per process. When the library or one of the three functions is not found, that
// result is kept and later calls return null without a new search.
const Zortapi* GetZortapi() {
  static std::once_flag once;
  static Zortapi z;
  static bool ok = false;
  std::call_once(once, [] {
    HMODULE lib = GetModuleHandleA("ZORTAPI.dll");
    if (!lib) {
      HMODULE self = nullptr;
      char path[MAX_PATH];
      // The address of this function identifies the library's own module. The reference count is
      // left as it was, so no FreeLibrary is owed.
      if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCSTR>(&GetZortapi), &self)) {
        DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
        // A length equal to MAX_PATH means that the path was cut short, so it is not used.
        if (n > 0 && n < MAX_PATH) {
          std::string p(path, n);
          size_t slash = p.find_last_of("\\/");
          p = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + "ZORTAPI.dll";
          lib = LoadLibraryA(p.c_str());
        }
      }
    }
    if (!lib) return;
    z.getPacked =
        reinterpret_cast<decltype(z.getPacked)>(reinterpret_cast<void*>(GetProcAddress(lib, "BndGetPackedOID")));
    z.getPackedSize = reinterpret_cast<decltype(z.getPackedSize)>(
        reinterpret_cast<void*>(GetProcAddress(lib, "BndGetPackedOIDSize")));
    z.setFromPacked = reinterpret_cast<decltype(z.setFromPacked)>(
        reinterpret_cast<void*>(GetProcAddress(lib, "BndSetOidFromPackedData")));
    ok = z.getPacked && z.getPackedSize && z.setFromPacked;
  });
  return ok ? &z : nullptr;
}

// Copies the packed form into *out, so that the caller keeps no pointer into memory owned by
// ZORTAPI.dll.
bool PackedOidOf(HANDLE oid, std::string* out) {
  const Zortapi* z = GetZortapi();
  if (!z || !oid) return false;
  const void* p = nullptr;
  if (z->getPacked(oid, &p) != 0 || !p) return false;
  LONG n = z->getPackedSize(p);
  // The packed form begins with a two-byte part count, so anything shorter cannot be one.
  if (n < 2) return false;
  out->assign(static_cast<const char*>(p), static_cast<size_t>(n));
  return true;
}

uint32_t StatusOf(Io io) { return io == Io::Timeout ? kStatusTimeout : kStatusNoAgent; }

// One request on a module's connection and its reply.
uint32_t Request(PipeConn& conn, uint32_t type, const std::string& payload, DWORD replyTimeoutMs,
                 std::string* replyRest) {
  if (conn.Broken()) return kStatusNoAgent;
  Io io = conn.WriteFrame(type, payload, kControlTimeoutMs, nullptr);
  if (io != Io::Ok) return StatusOf(io);
  Frame reply;
  io = conn.ReadFrame(&reply, replyTimeoutMs, nullptr);
  if (io != Io::Ok) return StatusOf(io);
  ByteReader r(reply.payload);
  uint32_t status;
  if (reply.type != kFrameReply || !r.U32(&status)) {
    // The stream can no longer be matched to requests, so later requests on this connection stop
    // at the check at the top.
    conn.MarkBroken();
    return kStatusNoAgent;
  }
  // What follows the status depends on the request: the token for a register, the response for a
  // send.
  if (replyRest) *replyRest = r.Rest();
  return status;
}

std::unique_ptr<PipeConn> Connect(uint32_t* status) {
  DWORD err = 0;
  unique_handle h = ConnectPipe(ResolvePipeName(), 5000, &err);
  if (!h) {
    *status = kStatusNoAgent;
    return nullptr;
  }
  return std::make_unique<PipeConn>(std::move(h));
}

// Shared body of send and post. The frame holds flags, message id, time-out, packed destination
// and then the data up to its end; the destination needs no length field because its part count
// gives its size.
DWORD Transmit(HANDLE module, HANDLE destination, HANDLE message, DWORD timeoutMs, bool post) {
  return Guarded<DWORD>(kStatusNoMemory, [&]() -> DWORD {
    if (g_initCount.load() <= 0) return kStatusNotInitialized;
    auto mod = GetHandle(g_modules, module);
    auto msg = GetHandle(g_messages, message);
    std::string dest;
    if (!mod || !msg || !PackedOidOf(destination, &dest)) return kStatusBadArg;
    ByteWriter w;
    w.U32(post ? kSendFlagPost : 0);
    w.U32(msg->id);
    w.U32(timeoutMs);
    w.Bytes(dest);
    w.Bytes(msg->data);
    // A module's requests go one at a time, so a send that waits long also holds up the module's
    // other sends and its unregistering.
    std::lock_guard<std::mutex> lock(mod->sendMutex);
    DWORD wait = kControlTimeoutMs;
    // A send waits longer than the agent does, so that the agent's own time-out answer can arrive
    // first: 5000 becomes 15000. Near INFINITE the sum would wrap round to a short wait, so such
    // values wait without end.
    if (!post) wait = timeoutMs >= INFINITE - kSendGraceMs ? INFINITE : timeoutMs + kSendGraceMs;
    std::string response;
    uint32_t status = Request(*mod->conn, kFrameSend, w.Str(), wait, &response);
    if (!post) {
      std::lock_guard<std::mutex> glock(g_mutex);
      // A failed send clears the response left by an earlier send of the same message. A post
      // leaves the old response alone.
      msg->response = (status & 0xC0000000) ? std::string() : std::move(response);
    }
    return status;
  });
}

}  // namespace

extern "C" {

DWORD WINAPI KAVODelayLoadInitialize(void) { return 0; }

// Calls nest, each to be matched by one KAVOUninitialize. No connection is opened before a module
// registers.
DWORD WINAPI KAVOInitialize(DWORD /*flags*/, DWORD /*reserved*/) {
  ++g_initCount;
  return kStatusOk;
}

DWORD WINAPI KAVOUninitialize(void) {
  long n = g_initCount.load();
  // A failed exchange reloads n, so the loop retries with the current count and stops at zero.
  // Reaching zero closes nothing by itself: registered modules keep their connections.
  while (n > 0 && !g_initCount.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0 ? kStatusOk : kStatusNotInitialized;
}

// The agent ties the registration to the connection opened here, so it ends with
// KAVOUnregisterModule or when the pipe closes. On failure *module is left as it was.
DWORD WINAPI KAVORegisterModule(HANDLE* module, HANDLE moduleOid) {
  return Guarded<DWORD>(kStatusNoMemory, [&]() -> DWORD {
    if (g_initCount.load() <= 0) return kStatusNotInitialized;
    std::string packed;
    // Two bytes alone are a count of zero, an OID without parts, which cannot name a module.
    if (!module || !PackedOidOf(moduleOid, &packed) || packed.size() <= 2) return kStatusBadArg;
    uint32_t status = kStatusFail;
    auto mod = std::make_shared<Module>();
    mod->conn = Connect(&status);
    if (!mod->conn) return status;
    std::string rest;
    status = Request(*mod->conn, kFrameRegister, packed, kControlTimeoutMs, &rest);
    if (status & 0xC0000000) return status;
    ByteReader r(rest);
    if (!r.U64(&mod->token)) return kStatusNoAgent;
    *module = AddHandle(g_modules, std::move(mod));
    return kStatusOk;
  });
}

// The handle is removed before the agent is asked, so it is unusable afterwards even when the
// request fails.
DWORD WINAPI KAVOUnregisterModule(HANDLE module) {
  return Guarded<DWORD>(kStatusNoMemory, [&]() -> DWORD {
    auto mod = TakeHandle(g_modules, module);
    if (!mod) return kStatusBadArg;
    // Declared after mod, so the mutex is unlocked before the last reference can destroy it.
    std::lock_guard<std::mutex> lock(mod->sendMutex);
    return Request(*mod->conn, kFrameUnregister, {}, kControlTimeoutMs, nullptr);
  });
}

DWORD WINAPI KAVOInitMessagePump(HANDLE module, HANDLE* pump) {
  return Guarded<DWORD>(kStatusNoMemory, [&]() -> DWORD {
    auto mod = GetHandle(g_modules, module);
    if (!mod || !pump) return kStatusBadArg;
    uint32_t status = kStatusFail;
    auto p = std::make_shared<Pump>();
    p->stopEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!p->stopEvent) return kStatusFail;
    p->conn = Connect(&status);
    if (!p->conn) return status;
    ByteWriter w;
    w.U64(mod->token);
    status = Request(*p->conn, kFrameAttachPump, w.Str(), kControlTimeoutMs, nullptr);
    if (status & 0xC0000000) return status;
    *pump = AddHandle(g_pumps, std::move(p));
    return kStatusOk;
  });
}

DWORD WINAPI KAVORunMessagePump(HANDLE pump, KAVO_MODULE_PROC proc, void* context) {
  return Guarded<DWORD>(kStatusNoMemory, [&]() -> DWORD {
    auto p = GetHandle(g_pumps, pump);
    if (!p || !proc) return kStatusBadArg;
    if (p->running.exchange(true)) return kStatusFail;
    if (p->conn->WriteFrame(kFramePumpReady, {}, kControlTimeoutMs, p->stopEvent.get()) != Io::Ok) {
      p->running = false;
      return WaitForSingleObject(p->stopEvent.get(), 0) == WAIT_OBJECT_0 ? kStatusOk : kStatusNoAgent;
    }
    uint32_t result = kStatusOk;
    for (;;) {
      Frame f;
      Io io = p->conn->ReadFrame(&f, INFINITE, p->stopEvent.get());
      if (io == Io::Aborted) break;
      if (io != Io::Ok) {
        result = kStatusNoAgent;
        break;
      }
      ByteReader r(f.payload);
      uint32_t deliveryId, id, n = 0;
      if (f.type != kFrameDeliver || !r.U32(&deliveryId) || !r.U32(&id) || r.Left() < 2) {
        result = kStatusNoAgent;
        break;
      }
      auto msg = std::make_shared<Message>();
      msg->id = id;
      const unsigned char* s = r.Here();
      n = 2 + 4 * (static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8));
      if (!r.Bytes(n, &msg->sender)) {
        result = kStatusNoAgent;
        break;
      }
      msg->data = r.Rest();
      HANDLE mh = AddHandle(g_messages, msg);
      uint32_t status;
      try {
        status = proc(pump, mh, context);
      } catch (...) {
        status = kStatusFail;
      }
      TakeHandle(g_messages, mh);
      ByteWriter a;
      a.U32(deliveryId);
      a.U32(status);
      a.Bytes(msg->response);
      if (p->conn->WriteFrame(kFrameAnswer, a.Str(), kControlTimeoutMs, nullptr) != Io::Ok) {
        result = kStatusNoAgent;
        break;
      }
      if (WaitForSingleObject(p->stopEvent.get(), 0) == WAIT_OBJECT_0) break;
    }
    p->running = false;
    return result;
  });
}

DWORD WINAPI KAVOStopMessagePump(HANDLE pump) {
  auto p = TakeHandle(g_pumps, pump);
  if (!p) return kStatusBadArg;
  SetEvent(p->stopEvent.get());
  return kStatusOk;
}

HANDLE WINAPI KAVOCreateMessage(DWORD id) {
  try {
    auto msg = std::make_shared<Message>();
    msg->id = id;
    return AddHandle(g_messages, std::move(msg));
  } catch (...) {
    return nullptr;
  }
}

void WINAPI KAVODeleteMessage(HANDLE message) { TakeHandle(g_messages, message); }

// Replaces the whole data; a null pointer is accepted when size is 0.
DWORD WINAPI KAVOSetMessageData(HANDLE message, const void* data, DWORD size) {
  return Guarded<DWORD>(kStatusNoMemory, [&]() -> DWORD {
    auto msg = GetHandle(g_messages, message);
    if (!msg || (size && !data) || size > kMaxMessageData) return kStatusBadArg;
    std::lock_guard<std::mutex> lock(g_mutex);
    msg->data.assign(static_cast<const char*>(data), size);
    return kStatusOk;
  });
}

DWORD WINAPI KAVOGetMessageID(HANDLE message) {
  auto msg = GetHandle(g_messages, message);
  return msg ? msg->id : 0;
}

LONG WINAPI KAVOGetMessageDataSize(HANDLE message) {
  auto msg = GetHandle(g_messages, message);
  return msg ? static_cast<LONG>(msg->data.size()) : -1;
}

// The pointer leads into the message itself and ends with the next KAVOSetMessageData or the
// deletion of the message. Empty data still gives a non-null pointer.
void* WINAPI KAVOGetMessageDataBuffer(HANDLE message) {
  auto msg = GetHandle(g_messages, message);
  return msg ? msg->data.data() : nullptr;
}

DWORD WINAPI KAVOSendMessage(HANDLE module, HANDLE destination, HANDLE message, DWORD timeoutMs) {
  return Transmit(module, destination, message, timeoutMs, false);
}

// Success means that the agent took the message, not that the destination received or handled it.
DWORD WINAPI KAVOPostMessage(HANDLE module, HANDLE destination, HANDLE message, DWORD timeoutMs) {
  return Transmit(module, destination, message, timeoutMs, true);
}

LONG WINAPI KAVOGetResponseDataSize(HANDLE message) {
  auto msg = GetHandle(g_messages, message);
  return msg ? static_cast<LONG>(msg->response.size()) : -1;
}

// Copies at most size bytes and returns the number copied: 100 bytes of response into a buffer of
// 40 give 40. The full length comes from KAVOGetResponseDataSize.
LONG WINAPI KAVOGetResponseData(HANDLE message, void* buffer, DWORD size) {
  auto msg = GetHandle(g_messages, message);
  if (!msg || (!buffer && size)) return -1;
  DWORD n = static_cast<DWORD>(msg->response.size());
  if (size < n) n = size;
  if (n) memcpy(buffer, msg->response.data(), n);
  return static_cast<LONG>(n);
}

void* WINAPI KAVOGetResponseDataBuffer(HANDLE message) {
  auto msg = GetHandle(g_messages, message);
  return msg ? msg->response.data() : nullptr;
}

// Within a pump callback this sets what the loop sends back together with the callback's status.
DWORD WINAPI KAVOSetResponseData(HANDLE message, const void* data, DWORD size) {
  return Guarded<DWORD>(kStatusNoMemory, [&]() -> DWORD {
    auto msg = GetHandle(g_messages, message);
    if (!msg || (size && !data) || size > kMaxMessageData) return kStatusBadArg;
    std::lock_guard<std::mutex> lock(g_mutex);
    msg->response.assign(static_cast<const char*>(data), size);
    return kStatusOk;
  });
}

// Only delivered messages carry a sender; one made with KAVOCreateMessage gives kStatusBadArg.
DWORD WINAPI KAVOGetSender(HANDLE message, HANDLE oid) {
  return Guarded<DWORD>(kStatusNoMemory, [&]() -> DWORD {
    auto msg = GetHandle(g_messages, message);
    const Zortapi* z = GetZortapi();
    if (!msg || msg->sender.empty() || !z) return kStatusBadArg;
    return z->setFromPacked(oid, msg->sender.data()) == 0 ? kStatusOk : kStatusBadArg;
  });
}

}  // extern "C"
