#include "bus_server.h"

#include <bcrypt.h>

#include <cstdarg>
#include <cstdio>

#include "kavo_bytes.h"
#include "kavo_handle.h"

namespace kavosim {

namespace {
// A write to a pump that does not take the data in this time ends that pump.
constexpr DWORD kDeliverWriteTimeoutMs = 10000;
constexpr DWORD kReplyWriteTimeoutMs = 10000;
// Messages waiting for one module; beyond this a send is refused.
constexpr size_t kMaxQueued = 10000;

// Log lines are written by a thread of their own, so that a reader that does
// not empty the agent's standard output never holds up the bus; past
// kMaxLogBacklog waiting lines, lines are counted and dropped.
constexpr size_t kMaxLogBacklog = 20000;
struct LogState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  size_t dropped = 0;
  bool writing = false;
  FILE* file = nullptr;
  bool started = false;
};
LogState& Log() {
  static LogState* state = new LogState;  // lives to the end of the process
  return *state;
}
void LogThread() {
  LogState& s = Log();
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    s.cv.wait(lock, [&] { return !s.lines.empty() || s.dropped; });
    std::deque<std::string> batch;
    batch.swap(s.lines);
    size_t dropped = s.dropped;
    s.dropped = 0;
    s.writing = true;
    FILE* out = s.file ? s.file : stdout;
    lock.unlock();
    if (dropped) fprintf(out, "kavoagent: %u log lines dropped\n", static_cast<unsigned>(dropped));
    for (const auto& l : batch) fputs(l.c_str(), out);
    fflush(out);
    lock.lock();
    s.writing = false;
    s.cv.notify_all();
  }
}
}  // namespace

bool SetAgentLogFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "ab");
  if (!f) return false;
  std::lock_guard<std::mutex> lock(Log().mu);
  Log().file = f;
  return true;
}

void AgentLog(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::string line = "kavoagent: ";
  line.append(buf, n < 0 ? 0 : (static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1));
  line += "\n";
  LogState& s = Log();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.started) {
    std::thread(LogThread).detach();
    s.started = true;
  }
  if (s.lines.size() >= kMaxLogBacklog)
    ++s.dropped;
  else
    s.lines.push_back(std::move(line));
  s.cv.notify_all();
}

void FlushAgentLog(DWORD ms) {
  LogState& s = Log();
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.lines.empty() && !s.dropped && !s.writing; });
}

struct BusServer::Delivery {
  uint32_t id = 0;
  uint32_t messageId = 0;
  std::string sender;  // packed OID
  std::string data;
  bool post = false;
  bool done = false;
  uint32_t status = 0;
  std::string response;
};

struct BusServer::Module {
  OidParts oid;
  std::string packed;
  uint64_t token = 0;
  Connection* owner = nullptr;
  std::shared_ptr<Connection> pump;
  bool ready = false;
  std::deque<std::shared_ptr<Delivery>> queue;
  std::shared_ptr<Delivery> inFlight;
};

struct BusServer::Connection {
  std::unique_ptr<PipeConn> pipe;
  HANDLE closeEvent = nullptr;
  std::thread thread;
  bool finished = false;           // guarded by mu_
  std::shared_ptr<Module> module;  // registered through this connection
  std::shared_ptr<Module> pumpOf;  // this connection is that module's pump
  ~Connection() {
    if (closeEvent) CloseHandle(closeEvent);
  }
};

BusServer::BusServer(std::string pipeName) : pipeName_(std::move(pipeName)) {
  stopRequested_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

BusServer::~BusServer() {
  Reap(true);
  if (listening_) CloseHandle(listening_);
  if (stopRequested_) CloseHandle(stopRequested_);
}

void BusServer::AddBuiltInModule(const OidParts& oid, Handler handler) { builtIn_[oid] = std::move(handler); }

HANDLE BusServer::NewInstance(bool first) {
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  // The bus is local: remote clients are refused where the system knows the flag.
  HANDLE h = CreateNamedPipeA(pipeName_.c_str(), open,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)
    h = CreateNamedPipeA(pipeName_.c_str(), open, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                         PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool BusServer::Listen(std::string* error) {
  listening_ = NewInstance(true);
  if (!listening_) {
    DWORD err = GetLastError();
    *error = "cannot create pipe " + pipeName_ + " (error " + std::to_string(err) +
             (err == ERROR_ACCESS_DENIED ? ", another agent uses this name)" : ")");
    return false;
  }
  return true;
}

void BusServer::Serve(HANDLE stopEvent, const std::function<void()>& onStopped) {
  UniqueHandle connectedEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  HANDLE connected = connectedEvent.get();
  while (listening_) {
    OVERLAPPED ov{};
    ov.hEvent = connected;
    ResetEvent(connected);
    bool ok = ConnectNamedPipe(listening_, &ov) != 0;
    DWORD err = ok ? ERROR_PIPE_CONNECTED : GetLastError();
    if (err == ERROR_IO_PENDING) {
      HANDLE waits[3] = {connected, stopEvent, stopRequested_};
      DWORD w = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0) {
        CancelIoEx(listening_, &ov);
        DWORD n;
        GetOverlappedResult(listening_, &ov, &n, TRUE);
        break;
      }
      DWORD n;
      err = GetOverlappedResult(listening_, &ov, &n, FALSE) ? ERROR_PIPE_CONNECTED : GetLastError();
    }
    HANDLE next = NewInstance(false);
    if (err == ERROR_PIPE_CONNECTED) {
      auto conn = std::make_shared<Connection>();
      conn->pipe = std::make_unique<PipeConn>(listening_);
      conn->closeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      std::lock_guard<std::mutex> lock(mu_);
      connections_.push_back(conn);
      conn->thread = std::thread(&BusServer::ConnectionThread, this, conn);
    } else {
      AgentLog("connection failed (error %lu)", err);
      CloseHandle(listening_);
    }
    listening_ = next;
    if (!listening_) {
      AgentLog("cannot create another pipe instance (error %lu)", GetLastError());
      Sleep(100);
      listening_ = NewInstance(false);
    }
    Reap(false);
  }
  if (listening_) {
    CloseHandle(listening_);
    listening_ = nullptr;
  }
  if (onStopped) onStopped();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& c : connections_) SetEvent(c->closeEvent);
  }
  cv_.notify_all();
  Reap(true);
}

void BusServer::Reap(bool all) {
  std::list<std::shared_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->finished) {
        done.push_back(*it);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done)
    if (c->thread.joinable()) c->thread.join();
}

void BusServer::ConnectionThread(std::shared_ptr<Connection> conn) {
  try {
    for (;;) {
      Frame f;
      if (conn->pipe->ReadFrame(&f, INFINITE, conn->closeEvent) != Io::Ok) break;
      if (!HandleFrame(conn, f)) break;
    }
  } catch (const std::exception& e) {
    // Only this client is dropped.
    AgentLog("connection closed: %s", e.what());
  }
  std::shared_ptr<Module> owned, pumpOf;
  {
    std::lock_guard<std::mutex> lock(mu_);
    owned = std::move(conn->module);
    pumpOf = std::move(conn->pumpOf);
  }
  if (owned) DropModule(owned, "connection closed");
  if (pumpOf) {
    std::shared_ptr<Delivery> lost;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pumpOf->pump == conn) {
        pumpOf->pump.reset();
        pumpOf->ready = false;
        lost = std::move(pumpOf->inFlight);
      }
    }
    if (lost) Complete(lost, kStatusNoAgent, {});
  }
  DisconnectNamedPipe(conn->pipe->Handle());
  std::lock_guard<std::mutex> lock(mu_);
  conn->finished = true;
}

bool BusServer::HandleFrame(const std::shared_ptr<Connection>& conn, const Frame& f) {
  auto reply = [&](uint32_t status, const std::string& rest = {}) {
    ByteWriter w;
    w.U32(status);
    w.Bytes(rest);
    return conn->pipe->WriteFrame(kFrameReply, w.Str(), kReplyWriteTimeoutMs, conn->closeEvent) == Io::Ok;
  };
  switch (f.type) {
    case kFrameRegister: {
      OidParts oid;
      size_t used = 0;
      if (!UnpackOid(f.payload.data(), f.payload.size(), &oid, &used) || used != f.payload.size() || oid.empty())
        return reply(kStatusBadArg);
      uint64_t token = 0;
      if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&token), sizeof token, BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
          0)
        return reply(kStatusFail);
      std::string text = FormatOid(oid);
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (conn->module || conn->pumpOf) return reply(kStatusBadArg);
        if (builtIn_.count(oid) || modules_.count(oid)) {
          AgentLog("refused registration of %s: already registered", text.c_str());
          return reply(kStatusAlreadyRegistered);
        }
        auto m = std::make_shared<Module>();
        m->oid = oid;
        PackOid(oid, &m->packed);
        m->token = token;
        m->owner = conn.get();
        modules_[oid] = m;
        conn->module = m;
      }
      AgentLog("module registered: %s", text.c_str());
      ByteWriter w;
      w.U64(token);
      return reply(kStatusOk, w.Str());
    }
    case kFrameUnregister: {
      std::shared_ptr<Module> m;
      {
        std::lock_guard<std::mutex> lock(mu_);
        m = std::move(conn->module);
      }
      if (!m) return reply(kStatusBadArg);
      DropModule(m, "unregistered");
      return reply(kStatusOk);
    }
    case kFrameSend:
      return conn->pipe->WriteFrame(kFrameReply, HandleSend(conn, f.payload), kReplyWriteTimeoutMs, conn->closeEvent) ==
             Io::Ok;
    case kFrameStopAgent:
      AgentLog("stop requested");
      reply(kStatusOk);
      SetEvent(stopRequested_);
      return true;
    case kFrameAttachPump: {
      ByteReader r(f.payload);
      uint64_t token = 0;
      if (!r.U64(&token) || r.Left()) return reply(kStatusBadArg);
      std::lock_guard<std::mutex> lock(mu_);
      if (conn->module || conn->pumpOf) return reply(kStatusBadArg);
      for (auto& [oid, m] : modules_) {
        if (m->token == token) {
          if (m->pump) return reply(kStatusFail);
          m->pump = conn;
          m->ready = false;
          conn->pumpOf = m;
          return reply(kStatusOk);
        }
      }
      return reply(kStatusBadArg);
    }
    case kFramePumpReady: {
      std::shared_ptr<Module> m;
      {
        std::lock_guard<std::mutex> lock(mu_);
        m = conn->pumpOf;
        if (!m) return false;
        m->ready = true;
      }
      Dispatch(m);
      return true;
    }
    case kFrameAnswer: {
      ByteReader r(f.payload);
      uint32_t id, status;
      if (!r.U32(&id) || !r.U32(&status)) return false;
      std::shared_ptr<Module> m;
      std::shared_ptr<Delivery> d;
      {
        std::lock_guard<std::mutex> lock(mu_);
        m = conn->pumpOf;
        if (!m) return false;
        if (m->inFlight && m->inFlight->id == id) d = std::move(m->inFlight);
      }
      if (d) Complete(d, status, r.Rest());
      Dispatch(m);
      return true;
    }
    default:
      AgentLog("unknown frame %u: connection closed", f.type);
      return false;
  }
}

std::string BusServer::HandleSend(const std::shared_ptr<Connection>& conn, const std::string& payload) {
  auto answer = [](uint32_t status, const std::string& response = {}) {
    ByteWriter w;
    w.U32(status);
    w.Bytes(response);
    return w.Str();
  };
  ByteReader r(payload);
  uint32_t flags, id, timeout;
  OidParts dest;
  size_t used = 0;
  if (!r.U32(&flags) || !r.U32(&id) || !r.U32(&timeout) || !UnpackOid(r.Here(), r.Left(), &dest, &used))
    return answer(kStatusBadArg);
  r.Skip(used);
  bool post = (flags & kSendFlagPost) != 0;
  std::shared_ptr<Module> self, target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    self = conn->module;
    auto it = modules_.find(dest);
    if (it != modules_.end()) target = it->second;
  }
  if (!self) return answer(kStatusBadArg);
  auto b = builtIn_.find(dest);
  if (b != builtIn_.end()) {
    std::string response;
    uint32_t status = kStatusFail;
    try {
      status = b->second(self->oid, id, r.Rest(), &response);
    } catch (const std::exception& e) {
      AgentLog("message %08x to %s failed: %s", id, FormatOid(dest).c_str(), e.what());
      response.clear();
    }
    return post ? answer(kStatusOk) : answer(status, response);
  }
  if (!target) return answer(kStatusNoModule);

  auto d = std::make_shared<Delivery>();
  d->messageId = id;
  d->sender = self->packed;
  d->data = r.Rest();
  d->post = post;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The module may have gone since it was looked up.
    auto it = modules_.find(dest);
    if (it == modules_.end() || it->second != target) return answer(kStatusNoModule);
    if (target->queue.size() >= kMaxQueued) return answer(kStatusNoMemory);
    d->id = nextDelivery_++;
    target->queue.push_back(d);
  }
  Dispatch(target);
  if (post) return answer(kStatusOk);

  std::unique_lock<std::mutex> lock(mu_);
  auto pred = [&] { return d->done || stopping_; };
  if (timeout == INFINITE)
    cv_.wait(lock, pred);
  else
    cv_.wait_for(lock, std::chrono::milliseconds(timeout), pred);
  if (d->done) return answer(d->status, d->response);
  // Not delivered yet: it will not be; delivered: its late answer is dropped.
  for (auto it = target->queue.begin(); it != target->queue.end(); ++it) {
    if (*it == d) {
      target->queue.erase(it);
      break;
    }
  }
  d->post = true;
  return answer(stopping_ ? kStatusNoAgent : kStatusTimeout);
}

uint32_t BusServer::Post(const OidParts& sender, const OidParts& destination, uint32_t id, std::string data) {
  auto d = std::make_shared<Delivery>();
  d->messageId = id;
  PackOid(sender, &d->sender);
  d->data = std::move(data);
  d->post = true;
  std::shared_ptr<Module> target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = modules_.find(destination);
    if (it == modules_.end()) return kStatusNoModule;
    target = it->second;
    if (target->queue.size() >= kMaxQueued) return kStatusNoMemory;
    d->id = nextDelivery_++;
    target->queue.push_back(d);
  }
  Dispatch(target);
  return kStatusOk;
}

void BusServer::Dispatch(const std::shared_ptr<Module>& m) {
  std::shared_ptr<Connection> pump;
  std::shared_ptr<Delivery> d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!m->pump || !m->ready || m->inFlight || m->queue.empty()) return;
    d = m->queue.front();
    m->queue.pop_front();
    m->inFlight = d;
    pump = m->pump;
  }
  ByteWriter w;
  w.U32(d->id);
  w.U32(d->messageId);
  w.Bytes(d->sender);
  w.Bytes(d->data);
  if (pump->pipe->WriteFrame(kFrameDeliver, w.Str(), kDeliverWriteTimeoutMs, pump->closeEvent) != Io::Ok) {
    AgentLog("delivery to %s failed: its pump is closed", FormatOid(m->oid).c_str());
    SetEvent(pump->closeEvent);  // its thread fails the message in flight
  }
}

void BusServer::Complete(const std::shared_ptr<Delivery>& d, uint32_t status, std::string response) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    d->done = true;
    d->status = status;
    d->response = std::move(response);
  }
  cv_.notify_all();
}

void BusServer::DropModule(const std::shared_ptr<Module>& m, const char* why) {
  // Queued messages fail at once. The one in flight stays with the pump: its
  // answer may still be on the way; if the pump goes away, that fails it.
  std::deque<std::shared_ptr<Delivery>> pending;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = modules_.find(m->oid);
    if (it != modules_.end() && it->second == m) modules_.erase(it);
    pending.swap(m->queue);
  }
  for (auto& d : pending) Complete(d, kStatusNoModule, {});
  AgentLog("module unregistered: %s (%s)", FormatOid(m->oid).c_str(), why);
  for (auto& cb : gone_) cb(m->oid);
}

}  // namespace kavosim
