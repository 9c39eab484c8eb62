#include "kavo_roundtrip.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kavo32.h"
#include "kavo_oid.h"
#include "kavo_pipe.h"
#include "zortapi.h"

namespace kavosim {

namespace {

// Ticks over ticks per second give seconds, so with a 10 MHz counter 500,000 ticks over 1000
// iterations are 0.05 s, or 50 microseconds each. iterations is a divisor and has to be above
// zero.
double MicrosSince(LARGE_INTEGER start, int iterations) {
  LARGE_INTEGER now, freq;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&freq);
  return 1e6 * static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(freq.QuadPart) / iterations;
}

// The process id separates processes running at once, the counter separates calls within one
// process, and the tick count helps when Windows reuses a process id.
std::string UniqueName(const char* tag) {
  static std::atomic<int> n{0};
  return std::string(tag) + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n) + "-" +
         std::to_string(GetTickCount());
}

// WaitNamedPipeA fails at once while no such pipe exists, whatever its timeout, so a starting
// server has to be polled for. The unsigned subtraction stays right when the tick count wraps to
// zero.
bool WaitPipe(const std::string& full, DWORD ms) {
  DWORD start = GetTickCount();
  while (GetTickCount() - start < ms) {
    if (WaitNamedPipeA(full.c_str(), 100)) return true;
    Sleep(20);
  }
  return false;
}

DWORD WINAPI EchoProc(void*, HANDLE msg, void*) {
  KAVOSetResponseData(msg, KAVOGetMessageDataBuffer(msg), static_cast<DWORD>(KAVOGetMessageDataSize(msg)));
  return 0x04000000;
}

// Keeps one module registered for a scope. module stays null when either step failed, so callers
// need to test only that, and the destructor undoes just the steps that succeeded.
struct Registered {
  HANDLE oid = nullptr, module = nullptr;
  explicit Registered(const std::string& text) {
    if (PlxCreatePolicyOID(text.c_str(), &oid) != 0) return;
    // Either of the top two bits marks a failure: 0x84000009 leaves 0x80000000 here, while
    // 0x04000000 leaves 0.
    if (KAVORegisterModule(&module, oid) & 0xC0000000) module = nullptr;
  }
  ~Registered() {
    if (module) KAVOUnregisterModule(module);
    if (oid) PlxClose(oid);
  }
};

}  // namespace

BenchAgent::BenchAgent(const std::string& binDir, const std::string& storeXml) : binDir_(binDir) {
  pipe_ = UniqueName("kavobench");
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  dir_ = std::string(tmp) + pipe_;
  if (!CreateDirectoryA(dir_.c_str(), nullptr)) return;
  std::string store = dir_ + "\\store.xml";
  unique_hfile f(CreateFileA(store.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!f) return;
  DWORD w = 0;
  WriteFile(f.get(), storeXml.data(), static_cast<DWORD>(storeXml.size()), &w, nullptr);
  f.reset();
  SetEnvironmentVariableA("KAVO_PIPE", pipe_.c_str());
  // The agent obeys only a stop that carries the token it was started with.
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  stopToken_ = pipe_ + "-" + std::to_string(now.QuadPart);
  SetEnvironmentVariableA("KAVO_STOP_TOKEN", stopToken_.c_str());
  std::string cmd = "\"" + binDir_ + "\\kavoagent.exe\" /Pipe:" + pipe_ + " \"/Store:" + store + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  // The agent's log lines would drown the figures.
  si.dwFlags = STARTF_USESTDHANDLES;
  unique_hfile nul(CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  SetHandleInformation(nul.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  si.hStdOutput = si.hStdError = nul.get();
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::string buf = cmd;
  PROCESS_INFORMATION pi{};
  bool started = CreateProcessA(nullptr, buf.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  nul.reset();
  if (started) {
    agent_.reset(pi.hProcess);
    unique_handle thread(pi.hThread);
  }
  ok_ = started && WaitPipe(ResolvePipeName(pipe_), 20000);
}

BenchAgent::~BenchAgent() {
  if (agent_) {
    DWORD err = 0;
    unique_handle h = ConnectPipe(ResolvePipeName(pipe_), 5000, &err);
    if (h) {
      PipeConn conn(std::move(h));
      Frame reply;
      if (conn.WriteFrame(kFrameStopAgent, stopToken_, 5000, nullptr) == Io::Ok) conn.ReadFrame(&reply, 5000, nullptr);
    }
    if (WaitForSingleObject(agent_.get(), 10000) != WAIT_OBJECT_0) TerminateProcess(agent_.get(), 1);
  }
  if (!dir_.empty()) {
    DeleteFileA((dir_ + "\\store.xml").c_str());
    DeleteFileA((dir_ + "\\kavoalerts.log").c_str());
    RemoveDirectoryA(dir_.c_str());
  }
}

double BusRoundTripMicros(int iterations, size_t bytes) {
  KAVOInitialize(256, 0);
  // The process id in the OID keeps benchmarks running at the same time from registering the same
  // module.
  std::string base = "1.3.6.1.4.1.7193.950." + std::to_string(GetCurrentProcessId());
  double result = -1;
  {
    // The enclosing block makes both modules unregister before KAVOUninitialize runs.
    Registered sender(base + ".1"), receiver(base + ".2");
    HANDLE pump = nullptr;
    if (sender.module && receiver.module && KAVOInitMessagePump(receiver.module, &pump) == 0x04000000) {
      // KAVOSendMessage holds this thread until the answer arrives, so the receiver needs another
      // thread to pump.
      std::thread t([pump] { KAVORunMessagePump(pump, EchoProc, nullptr); });
      HANDLE msg = KAVOCreateMessage(0x7001);
      std::string data(bytes, 'b');
      KAVOSetMessageData(msg, data.data(), static_cast<DWORD>(data.size()));
      bool ok = KAVOSendMessage(sender.module, receiver.oid, msg, 5000) == 0x04000000;  // warm-up
      LARGE_INTEGER start;
      QueryPerformanceCounter(&start);
      for (int i = 0; ok && i < iterations; ++i)
        ok = KAVOSendMessage(sender.module, receiver.oid, msg, 5000) == 0x04000000 &&
             KAVOGetResponseDataSize(msg) == static_cast<LONG>(bytes);
      if (ok) result = MicrosSince(start, iterations);
      KAVODeleteMessage(msg);
      // The stop has to come before the join, as the thread stays in KAVORunMessagePump until
      // then.
      KAVOStopMessagePump(pump);
      t.join();
    }
  }
  KAVOUninitialize();
  return result;
}

double PolicyGetMicros(int iterations, const char* oid) {
  KAVOInitialize(256, 0);
  double result = -1;
  {
    Registered self("1.3.6.1.4.1.7193.951." + std::to_string(GetCurrentProcessId()));
    HANDLE pm = nullptr, var = nullptr;
    // The chain stops at the first failure and leaves later handles null, which is why the cleanup
    // below tests each one.
    if (self.module && PlxCreatePolicyOID("1.3.6.1.4.1.7193.11.1.15", &pm) == 0 && PlxCreatePolicyVar(&var) == 0 &&
        PlxSetOID(var, oid) == 0) {
      const void* packed = nullptr;
      BndGetPackedOID(var, &packed);
      HANDLE msg = KAVOCreateMessage(0x24030001);
      KAVOSetMessageData(msg, packed, static_cast<DWORD>(BndGetPackedOIDSize(packed)));
      // One get: the answer is a 4-byte status followed by the variable's package. Unpacking is
      // part of the measured time.
      auto once = [&] {
        if (KAVOSendMessage(self.module, pm, msg, 15000) != 0x04000000) return false;
        LONG n = KAVOGetResponseDataSize(msg);
        const char* p = static_cast<const char*>(KAVOGetResponseDataBuffer(msg));
        int32_t status = -1;
        // Must precede the copy and the subtraction: with n = 2, n - 4 would become 4294967294 as
        // a DWORD.
        if (n < 4) return false;
        memcpy(&status, p, 4);
        return status == 0 && BndUnpackPolicyGetPackage(var, p + 4, static_cast<DWORD>(n - 4)) == 0;
      };
      bool ok = once();
      LARGE_INTEGER start;
      QueryPerformanceCounter(&start);
      for (int i = 0; ok && i < iterations; ++i) ok = once();
      if (ok) result = MicrosSince(start, iterations);
      KAVODeleteMessage(msg);
    }
    if (var) PlxClose(var);
    if (pm) PlxClose(pm);
  }
  KAVOUninitialize();
  return result;
}

namespace {
// A byte-mode pipe may hand over a message in pieces, so this loops until n bytes are in. A read
// of zero bytes counts as failure.
bool ReadAll(HANDLE h, char* p, size_t n) {
  while (n) {
    DWORD got = 0;
    if (!ReadFile(h, p, static_cast<DWORD>(n), &got, nullptr) || !got) return false;
    p += got;
    n -= got;
  }
  return true;
}
bool WriteAll(HANDLE h, const char* p, size_t n) {
  DWORD put = 0;
  return WriteFile(h, p, static_cast<DWORD>(n), &put, nullptr) && put == n;
}
}  // namespace

namespace {

// The same with overlapped I/O and the bus's own framing on both ends.
double OverlappedPipeRoundTrip(int iterations, size_t requestBytes, size_t replyBytes) {
  std::string name = ResolvePipeName(UniqueName("kavofloor"));
  HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return -1;
  const size_t req = requestBytes > 8 ? requestBytes - 8 : 0, rep = replyBytes > 8 ? replyBytes - 8 : 0;
  std::thread echo([&] {
    {
      unique_handle connected(CreateEventA(nullptr, TRUE, FALSE, nullptr));
      OVERLAPPED ov{};
      ov.hEvent = connected.get();
      if (!ConnectNamedPipe(server, &ov) && GetLastError() == ERROR_IO_PENDING) {
        DWORD n;
        GetOverlappedResult(server, &ov, &n, TRUE);
      }
    }
    PipeConn conn{unique_handle(server)};  // owns the server end from here
    std::string reply(rep, 'r');
    for (int i = 0; i <= iterations; ++i) {
      Frame f;
      if (conn.ReadFrame(&f, 10000, nullptr) != Io::Ok) return;
      if (conn.WriteFrame(kFrameReply, reply, 10000, nullptr) != Io::Ok) return;
    }
  });
  double result = -1;
  DWORD err = 0;
  unique_handle h = ConnectPipe(name, 5000, &err);
  if (h) {
    PipeConn conn(std::move(h));
    std::string request(req, 'q');
    Frame f;
    bool ok = conn.WriteFrame(kFrameSend, request, 10000, nullptr) == Io::Ok &&
              conn.ReadFrame(&f, 10000, nullptr) == Io::Ok;  // warm-up
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    for (int i = 0; ok && i < iterations; ++i)
      ok = conn.WriteFrame(kFrameSend, request, 10000, nullptr) == Io::Ok &&
           conn.ReadFrame(&f, 10000, nullptr) == Io::Ok && f.payload.size() == rep;
    if (ok) result = MicrosSince(start, iterations);
  } else {
    CancelIoEx(server, nullptr);  // the echo thread stops waiting for a client
  }
  echo.join();
  return result;
}

// Plain blocking I/O on both ends.
double BlockingPipeRoundTrip(int iterations, size_t requestBytes, size_t replyBytes) {
  std::string name = ResolvePipeName(UniqueName("kavofloor"));
  unique_hfile server(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
  if (!server) return -1;
  std::thread echo([&] {
    if (!ConnectNamedPipe(server.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    std::string request(requestBytes, '\0'), reply(replyBytes, 'r');
    for (int i = 0; i <= iterations; ++i)
      if (!ReadAll(server.get(), request.data(), requestBytes) || !WriteAll(server.get(), reply.data(), replyBytes))
        return;
  });
  double result = -1;
  unique_hfile client;
  for (int tries = 0; tries < 100 && !client; ++tries) {
    client.reset(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!client) Sleep(10);
  }
  if (client) {
    std::string request(requestBytes, 'q'), reply(replyBytes, '\0');
    bool ok = WriteAll(client.get(), request.data(), requestBytes) &&
              ReadAll(client.get(), reply.data(), replyBytes);  // warm-up
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    for (int i = 0; ok && i < iterations; ++i)
      ok = WriteAll(client.get(), request.data(), requestBytes) && ReadAll(client.get(), reply.data(), replyBytes);
    if (ok) result = MicrosSince(start, iterations);
    client.reset();
  } else {
    // No client came: a connection that closes at once ends the echo thread's wait.
    unique_hfile wake(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  }
  echo.join();
  return result;
}

}  // namespace

// A failed variant gives way to the other; the result is negative only when both failed.
double PipeRoundTripMicros(int iterations, size_t requestBytes, size_t replyBytes) {
  double a = BlockingPipeRoundTrip(iterations, requestBytes, replyBytes);
  double b = OverlappedPipeRoundTrip(iterations, requestBytes, replyBytes);
  if (a <= 0) return b;
  if (b <= 0) return a;
  return a < b ? a : b;
}

}  // namespace kavosim
