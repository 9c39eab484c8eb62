#include "bus_server.h"

#include <bcrypt.h>

#include <cstdarg>
#include <cstdio>

#include "bus_limits.h"
#include "kavo_bytes.h"

namespace kavosim {

namespace {
// A write to a pump that does not take the data in this time ends that pump.
constexpr DWORD kDeliverWriteTimeoutMs = 10000;
// Bounds how long a client that does not read its replies can hold its connection's thread.
constexpr DWORD kReplyWriteTimeoutMs = 10000;
// Messages waiting for one module; beyond this a send is refused.
constexpr size_t kMaxQueued = 10000;
// 256 << 10 is 262144 bytes, reserved for each connection thread so that many of them fit in the
// address space.
constexpr DWORD kConnectionStackBytes = 256u << 10;
// A refused connection stays open this long, so that the client reads the
// refusal instead of a broken pipe; at most kMaxRefusedHeld wait at once, the
// others are closed without a word.
constexpr DWORD kRefusalHoldMs = 1000;
constexpr size_t kMaxRefusedHeld = 64;
// While a send waits for its answer, the sender's pipe is checked this often,
// so that a sender that is gone ends its registration at once.
constexpr DWORD kSenderCheckMs = 100;

// Log lines are written by a thread of their own, so that a reader that does
// not empty the agent's standard output never holds up the bus; past
// kMaxLogBacklog waiting lines, lines are counted and dropped.
constexpr size_t kMaxLogBacklog = 20000;
// mu guards every field. cv works both ways: it wakes the log thread for new lines and
// FlushAgentLog when a batch is written.
struct LogState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  size_t dropped = 0;
  // True while a batch has left the queue but is not flushed yet. Without it FlushAgentLog would
  // see an empty queue and return too early.
  bool writing = false;
  FILE* file = nullptr;
  bool started = false;
};
// Never destroyed, because the detached log thread may still use it while static objects are torn
// down at exit.
LogState& Log() {
  static LogState* state = new LogState;  // lives to the end of the process
  return *state;
}
// Swaps out the whole queue and writes it with the lock released, so that AgentLog does not wait
// for slow output.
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
    // Chosen again for each batch, so a file set by SetAgentLogFile takes effect with the next
    // one.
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
  // vsnprintf returns the length it wanted: for a text of 2000 characters n is 2000, but buf holds
  // 1023 and the NUL. A negative n gives an empty text.
  line.append(buf, n < 0 ? 0 : (static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1));
  line += "\n";
  LogState& s = Log();
  std::lock_guard<std::mutex> lock(s.mu);
  // Started with the first line and under the lock, so only one log thread is ever made.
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

// Waits at most ms for the lines queued so far. It belongs before the end of the process, which
// would cut off the detached thread.
void FlushAgentLog(DWORD ms) {
  LogState& s = Log();
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.lines.empty() && !s.dropped && !s.writing; });
}

// One message on its way, shared by the sender that waits, the queue and the pump. Complete sets
// done, status and response together under mu_.
struct BusServer::Delivery {
  // Matches a pump's answer to its delivery; messageId is the sender's own number and may repeat.
  uint32_t id = 0;
  uint32_t messageId = 0;
  std::string sender;  // packed OID
  std::string data;
  bool post = false;
  bool done = false;
  bool queued = false;  // counted in the queued bytes
  uint32_t status = 0;
  std::string response;
};

// One registration rather than one OID: several connections can hold the same OID, each with its
// own queue and pump.
struct BusServer::Module {
  OidParts oid;
  std::string packed;
  // Tells holders of one OID apart. PickTarget takes 0 to mean no particular holder.
  uint64_t registration = 0;
  uint64_t token = 0;
  Connection* owner = nullptr;
  std::shared_ptr<Connection> pump;
  // Set by the pump-ready frame; until then messages stay in the queue.
  bool ready = false;
  bool gone = false;
  std::deque<std::shared_ptr<Delivery>> queue;
  size_t queuedBytes = 0;
  // The one message that is with the pump. The next leaves the queue only after this one is
  // answered or its pump is lost.
  std::shared_ptr<Delivery> inFlight;
};

struct BusServer::Connection {
  BusServer* server = nullptr;
  std::unique_ptr<PipeConn> pipe;
  unique_handle closeEvent;
  unique_handle thread;
  bool finished = false;           // guarded by mu_
  std::shared_ptr<Module> module;  // registered through this connection
  std::shared_ptr<Module> pumpOf;  // this connection is that module's pump
  std::shared_ptr<Connection> self;  // held by the thread while it runs
};

BusServer::BusServer(std::string pipeName)
    : pipeName_(std::move(pipeName)), stopRequested_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

BusServer::~BusServer() {
  Reap(true);
  ReleaseRefused(true);
}

// Call this before Serve: connection threads look in builtIn_ without a lock.
void BusServer::AddBuiltInModule(const OidParts& oid, Handler handler) { builtIn_[oid] = std::move(handler); }

unique_handle BusServer::NewInstance(bool first) {
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  // The bus is local: remote clients are refused where the system knows the flag.
  HANDLE h = CreateNamedPipeA(pipeName_.c_str(), open,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)
    h = CreateNamedPipeA(pipeName_.c_str(), open, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                         PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  return unique_handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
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
  unique_handle connectedEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  HANDLE connected = connectedEvent.get();
  while (listening_) {
    OVERLAPPED ov{};
    ov.hEvent = connected;
    ResetEvent(connected);
    bool ok = ConnectNamedPipe(listening_.get(), &ov) != 0;
    DWORD err = ok ? ERROR_PIPE_CONNECTED : GetLastError();
    bool stop = false;
    while (err == ERROR_IO_PENDING) {
      HANDLE waits[3] = {connected, stopEvent, stopRequested_.get()};
      // Wakes now and then while refused clients wait to be let go.
      DWORD w = WaitForMultipleObjects(3, waits, FALSE, refused_.empty() ? INFINITE : kRefusalHoldMs / 4);
      if (w == WAIT_TIMEOUT) {
        ReleaseRefused(false);
        continue;
      }
      if (w != WAIT_OBJECT_0) {
        CancelIoEx(listening_.get(), &ov);
        DWORD n;
        GetOverlappedResult(listening_.get(), &ov, &n, TRUE);
        stop = true;
        break;
      }
      DWORD n;
      err = GetOverlappedResult(listening_.get(), &ov, &n, FALSE) ? ERROR_PIPE_CONNECTED : GetLastError();
    }
    if (stop) break;
    unique_handle next = NewInstance(false);
    if (err == ERROR_PIPE_CONNECTED)
      Accept(std::move(listening_));
    else
      AgentLog("connection failed (error %lu)", err);
    listening_ = std::move(next);  // a failed instance is closed
    if (!listening_) {
      AgentLog("cannot create another pipe instance (error %lu)", GetLastError());
      Sleep(100);
      listening_ = NewInstance(false);
    }
    Reap(false);
    ReleaseRefused(false);
  }
  listening_.reset();
  if (onStopped) onStopped();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& c : connections_) SetEvent(c->closeEvent.get());
  }
  cv_.notify_all();
  Reap(true);
  ReleaseRefused(true);
}

// The caller holds mu_. Finished connections that Reap has not collected yet do not count towards
// the limit.
size_t BusServer::LiveConnections() {
  size_t n = 0;
  for (auto& c : connections_)
    if (!c->finished) ++n;
  return n;
}

// Takes over the reference that Accept stored in the connection, so the thread keeps it alive even
// after Reap has taken it off the list.
DWORD WINAPI BusServer::ThreadStart(void* param) {
  auto* conn = static_cast<Connection*>(param);
  std::shared_ptr<Connection> self;
  {
    std::lock_guard<std::mutex> lock(conn->server->mu_);
    self = std::move(conn->self);
  }
  self->server->ConnectionThread(self);
  return 0;
}

// Gives the connected pipe instance a thread of its own, or refuses it.
void BusServer::Accept(unique_handle pipe) {
  const char* refusal = nullptr;
  try {
    auto conn = std::make_shared<Connection>();
    conn->server = this;
    conn->closeEvent.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::lock_guard<std::mutex> lock(mu_);
    if (LiveConnections() >= kMaxConnections) {
      refusal = "too many connections";
    } else if (!conn->closeEvent) {
      refusal = "no event for the connection";
    } else {
      conn->self = conn;
      HANDLE t = CreateThread(nullptr, kConnectionStackBytes, &BusServer::ThreadStart, conn.get(),
                              STACK_SIZE_PARAM_IS_A_RESERVATION | CREATE_SUSPENDED, nullptr);
      if (!t) {
        conn->self.reset();
        refusal = "no thread for the connection";
      } else {
        conn->pipe = std::make_unique<PipeConn>(std::move(pipe));
        conn->thread.reset(t);
        connections_.push_back(conn);
        ResumeThread(t);
      }
    }
  } catch (const std::exception&) {
    refusal = "out of memory";
  }
  if (refusal) Refuse(std::move(pipe), refusal);
}

void BusServer::Refuse(unique_handle pipe, const char* why) {
  AgentLog("connection refused: %s", why);
  if (refused_.size() >= kMaxRefusedHeld) {
    DisconnectNamedPipe(pipe.get());
    return;
  }
  // The refusal fits in the pipe's buffer: the write completes at once.
  uint32_t frame[3] = {kFrameReply, 4, kStatusTooManyConnections};
  OVERLAPPED ov{};
  unique_handle ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  ov.hEvent = ev.get();
  DWORD n = 0;
  if (!WriteFile(pipe.get(), frame, sizeof frame, nullptr, &ov) && GetLastError() == ERROR_IO_PENDING &&
      WaitForSingleObject(ev.get(), 100) != WAIT_OBJECT_0)
    CancelIoEx(pipe.get(), &ov);
  GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
  try {
    refused_.push_back({std::move(pipe), GetTickCount()});
  } catch (const std::exception&) {
    // The pipe is closed by its owner.
  }
}

void BusServer::ReleaseRefused(bool all) {
  while (!refused_.empty() && (all || GetTickCount() - refused_.front().since >= kRefusalHoldMs)) {
    DisconnectNamedPipe(refused_.front().pipe.get());
    refused_.pop_front();  // closes the pipe
  }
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
    if (c->thread) WaitForSingleObject(c->thread.get(), INFINITE);
}

void BusServer::ReadFrames(const std::shared_ptr<Connection>& conn) {
  for (;;) {
    Frame f;
    uint32_t length = 0;
    size_t reserved = 0;
    bool overBudget = false;
    auto admit = [&](uint32_t n) {
      if (n <= kBigFrameBytes) return true;
      size_t held = bigFrameBytes_.fetch_add(n) + n;
      if (held > kMaxBigFrameBytesAll) {
        bigFrameBytes_ -= n;
        overBudget = true;
        return false;
      }
      reserved = n;
      return true;
    };
    Io io = conn->pipe->ReadFrame(&f, INFINITE, kFrameReadTimeoutMs, kMaxClientFramePayload, conn->closeEvent.get(),
                                  &length, admit);
    bool go = false;
    if (io == Io::TooLong && overBudget) {
      AgentLog("frame of %lu bytes refused: large frames of other clients take %lu bytes already: connection closed",
               static_cast<unsigned long>(length), static_cast<unsigned long>(kMaxBigFrameBytesAll));
    } else if (io == Io::TooLong) {
      AgentLog("frame of %lu bytes refused (at most %lu): connection closed", static_cast<unsigned long>(length),
               static_cast<unsigned long>(kMaxClientFramePayload));
    } else if (io == Io::Timeout) {
      AgentLog("frame not complete within %lu ms: connection closed", static_cast<unsigned long>(kFrameReadTimeoutMs));
    } else if (io == Io::Ok) {
      go = true;
    }
    if (go) {
      try {
        go = HandleFrame(conn, f);
      } catch (...) {
        bigFrameBytes_ -= reserved;
        throw;
      }
    }
    bigFrameBytes_ -= reserved;
    if (!go) return;
  }
}

// Runs one client to its end and then undoes what it held. Its registration is dropped; if it was
// a pump, the message in flight fails and the module goes back to queueing until another pump
// attaches.
void BusServer::ConnectionThread(const std::shared_ptr<Connection>& conn) {
  try {
    ReadFrames(conn);
  } catch (const std::exception& e) {
    // Only this client is dropped.
    AgentLog("connection closed: %s", e.what());
  }
  std::shared_ptr<Module> owned, pumpOf;
  {
    // Moved out under the lock and dealt with after it, since DropModule and Complete lock mu_
    // themselves.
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

// Goes through all bytes instead of stopping at the first difference, so the time taken does not
// show where a token differs. An agent without a token refuses every stop frame.
bool BusServer::StopAllowed(const std::string& token) const {
  if (stopToken_.empty() || token.size() != stopToken_.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(token[i] ^ stopToken_[i]);
  return diff == 0;
}

bool BusServer::HandleFrame(const std::shared_ptr<Connection>& conn, const Frame& f) {
  auto reply = [&](uint32_t status, const std::string& rest = {}) {
    ByteWriter w;
    w.U32(status);
    w.Bytes(rest);
    return conn->pipe->WriteFrame(kFrameReply, w.Str(), kReplyWriteTimeoutMs, conn->closeEvent.get()) == Io::Ok;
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
      size_t holders = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (conn->module || conn->pumpOf) return reply(kStatusBadArg);
        if (builtIn_.count(oid)) {
          AgentLog("refused registration of %s: a module of the agent", text.c_str());
          return reply(kStatusAlreadyRegistered);
        }
        auto m = std::make_shared<Module>();
        m->oid = oid;
        PackOid(oid, &m->packed);
        m->registration = nextRegistration_++;
        m->token = token;
        m->owner = conn.get();
        auto& list = modules_[oid];
        list.push_back(m);
        holders = list.size();
        conn->module = m;
      }
      if (holders > 1)
        AgentLog("module registered: %s (%u connections hold it)", text.c_str(), static_cast<unsigned>(holders));
      else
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
    case kFrameSend: {
      std::string answer = HandleSend(conn, f.payload);
      if (answer.empty()) return false;
      return conn->pipe->WriteFrame(kFrameReply, answer, kReplyWriteTimeoutMs, conn->closeEvent.get()) == Io::Ok;
    }
    case kFrameStopAgent:
      if (!StopAllowed(f.payload)) {
        AgentLog("stop refused: %s", stopToken_.empty() ? "the agent was started without a stop token"
                                                        : "not the agent's stop token");
        reply(kStatusAccessDenied);
        return false;
      }
      AgentLog("stop requested");
      reply(kStatusOk);
      SetEvent(stopRequested_.get());
      return true;
    case kFrameAttachPump: {
      ByteReader r(f.payload);
      uint64_t token = 0;
      if (!r.U64(&token) || r.Left()) return reply(kStatusBadArg);
      std::lock_guard<std::mutex> lock(mu_);
      if (conn->module || conn->pumpOf) return reply(kStatusBadArg);
      for (auto& [oid, list] : modules_) {
        for (auto& m : list) {
          if (m->token != token) continue;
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

// The caller holds mu_. A registration number asks for exactly that holder and gives null once it
// is gone, even if others hold the same OID.
std::shared_ptr<BusServer::Module> BusServer::PickTarget(const OidParts& oid, uint64_t registration) {
  auto it = modules_.find(oid);
  if (it == modules_.end() || it->second.empty()) return nullptr;
  const auto& list = it->second;
  if (registration) {
    for (auto& m : list)
      if (m->registration == registration) return m;
    return nullptr;
  }
  // The first holder whose pump takes messages, else the first with a pump, else the first.
  for (auto& m : list)
    if (m->pump && m->ready) return m;
  for (auto& m : list)
    if (m->pump) return m;
  return list.front();
}

// The caller holds mu_. A full queue refuses the message instead of blocking; the limits are the
// module's message count, its bytes and the bytes of all modules together.
uint32_t BusServer::Enqueue(const std::shared_ptr<Module>& target, const std::shared_ptr<Delivery>& d) {
  size_t bytes = d->data.size();
  if (target->queue.size() >= kMaxQueued || target->queuedBytes + bytes > kMaxQueuedBytesPerModule ||
      queuedBytes_ + bytes > kMaxQueuedBytesAll) {
    AgentLog("message %08x to %s refused: %u messages, %lu bytes wait for it (%lu for all modules)", d->messageId,
             FormatOid(target->oid).c_str(), static_cast<unsigned>(target->queue.size()),
             static_cast<unsigned long>(target->queuedBytes), static_cast<unsigned long>(queuedBytes_));
    return kStatusNoMemory;
  }
  d->id = nextDelivery_++;
  target->queue.push_back(d);
  target->queuedBytes += bytes;
  queuedBytes_ += bytes;
  d->queued = true;
  return kStatusOk;
}

// The caller holds mu_ and removes the message from the queue itself; this only corrects the byte
// counts. The flag makes a second call do nothing, and the data must still have the size that
// Enqueue counted.
void BusServer::Unqueue(const std::shared_ptr<Module>& target, const std::shared_ptr<Delivery>& d) {
  if (!d->queued) return;
  d->queued = false;
  target->queuedBytes -= d->data.size();
  queuedBytes_ -= d->data.size();
}

// Returns the reply payload, status first, or an empty string when the sender went away. A send to
// another module blocks this connection's thread until it is answered, times out or the bus stops.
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
  std::shared_ptr<Module> self;
  {
    std::lock_guard<std::mutex> lock(mu_);
    self = conn->module;
  }
  if (!self) return answer(kStatusBadArg);
  // A built-in handler runs on the sender's own thread with mu_ released, so it may call Post.
  auto b = builtIn_.find(dest);
  if (b != builtIn_.end()) {
    std::string response;
    uint32_t status = kStatusFail;
    try {
      status = b->second(Sender{self->oid, self->registration}, id, r.Rest(), &response);
    } catch (const std::exception& e) {
      AgentLog("message %08x to %s failed: %s", id, FormatOid(dest).c_str(), e.what());
      response.clear();
    }
    // A poster learns only that the message was taken, whatever the handler returned.
    return post ? answer(kStatusOk) : answer(status, response);
  }

  auto d = std::make_shared<Delivery>();
  d->messageId = id;
  d->sender = self->packed;
  d->data = r.Rest();
  d->post = post;
  std::shared_ptr<Module> target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    target = PickTarget(dest, 0);
    if (!target) return answer(kStatusNoModule);
    uint32_t s = Enqueue(target, d);
    if (s != kStatusOk) return answer(s);
  }
  Dispatch(target);
  if (post) return answer(kStatusOk);

  // Waits for the answer; a sender that goes away meanwhile gives up its send.
  bool senderGone = false;
  DWORD start = GetTickCount();
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    DWORD slice = kSenderCheckMs;
    if (timeout != INFINITE) {
      DWORD spent = GetTickCount() - start;
      if (spent >= timeout) break;
      // The last slice is cut to what is left: a time-out of 250 waits about 100, 100 and 50 ms.
      // With INFINITE the slices stay at 100.
      if (timeout - spent < slice) slice = timeout - spent;
    }
    if (cv_.wait_for(lock, std::chrono::milliseconds(slice), [&] { return d->done || stopping_; })) break;
    DWORD avail = 0;
    // Looks at the pipe without taking any bytes, and fails once the client's end is closed.
    if (!PeekNamedPipe(conn->pipe->Handle(), nullptr, 0, nullptr, &avail, nullptr)) {
      senderGone = true;
      break;
    }
  }
  // Checked before anything else, so an answer that came just as the time ran out or the bus
  // stopped still counts.
  if (d->done) return answer(d->status, d->response);
  // Not delivered yet: it will not be; delivered: its late answer is dropped.
  for (auto it = target->queue.begin(); it != target->queue.end(); ++it) {
    // Found only while the message still waits. Once dispatched it is out of the queue and stays
    // in flight until the pump answers.
    if (*it == d) {
      Unqueue(target, d);
      target->queue.erase(it);
      break;
    }
  }
  d->post = true;
  if (senderGone) {
    lock.unlock();
    AgentLog("message %08x to %s given up: its sender %s is gone", id, FormatOid(dest).c_str(),
             FormatOid(self->oid).c_str());
    return {};
  }
  return answer(stopping_ ? kStatusNoAgent : kStatusTimeout);
}

// Sends a message from within the agent. Success means that it was queued; the outcome of the
// delivery is not reported.
uint32_t BusServer::Post(const OidParts& sender, const OidParts& destination, uint64_t registration, uint32_t id,
                         std::string data) {
  auto d = std::make_shared<Delivery>();
  d->messageId = id;
  PackOid(sender, &d->sender);
  d->data = std::move(data);
  d->post = true;
  std::shared_ptr<Module> target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    target = PickTarget(destination, registration);
    if (!target) return kStatusNoModule;
    uint32_t s = Enqueue(target, d);
    if (s != kStatusOk) return s;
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
    Unqueue(m, d);
    m->inFlight = d;
    pump = m->pump;
  }
  ByteWriter w;
  w.U32(d->id);
  w.U32(d->messageId);
  w.Bytes(d->sender);
  w.Bytes(d->data);
  if (pump->pipe->WriteFrame(kFrameDeliver, w.Str(), kDeliverWriteTimeoutMs, pump->closeEvent.get()) != Io::Ok) {
    AgentLog("delivery to %s failed: its pump is closed", FormatOid(m->oid).c_str());
    SetEvent(pump->closeEvent.get());  // its thread fails the message in flight
  }
}

// All waiting senders share cv_, so all are woken and each checks its own done flag.
void BusServer::Complete(const std::shared_ptr<Delivery>& d, uint32_t status, std::string response) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    d->done = true;
    d->status = status;
    d->response = std::move(response);
  }
  cv_.notify_all();
}

// Reached from an unregister frame or the end of the connection; the gone flag lets only the first
// call act.
void BusServer::DropModule(const std::shared_ptr<Module>& m, const char* why) {
  // Queued messages fail at once. The one in flight stays with the pump: its
  // answer may still be on the way; if the pump goes away, that fails it.
  std::deque<std::shared_ptr<Delivery>> pending;
  // Tells the callbacks whether this was the last holder of the OID.
  bool last = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (m->gone) return;
    m->gone = true;
    auto it = modules_.find(m->oid);
    if (it != modules_.end()) {
      std::erase(it->second, m);
      last = it->second.empty();
      if (last) modules_.erase(it);
    }
    // The byte counts are given back here, before the messages leave the module's queue.
    for (auto& d : m->queue) Unqueue(m, d);
    pending.swap(m->queue);
  }
  for (auto& d : pending) Complete(d, kStatusNoModule, {});
  AgentLog("module unregistered: %s (%s)", FormatOid(m->oid).c_str(), why);
  // Runs with mu_ released, so a callback may call back into the bus.
  for (auto& cb : gone_) cb(Sender{m->oid, m->registration}, last);
}

}  // namespace kavosim
