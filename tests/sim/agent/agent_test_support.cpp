/*
 * Runs kavoagent.exe on a pipe and store of its own and wraps the bus and policy calls that tests
 * make to it. An Agent writes the store, sets the environment, starts the child and waits for its
 * pipe; a Module then registers on the bus. Get and Set pack a variable and pass through Policy,
 * which uses Send and splits the policy status from the answer. KAVO_PIPE belongs to the whole
 * process, so the Agent constructed last decides its value.
 */
#include "agent_test_support.h"

#include <atomic>
#include <cstring>

namespace agenttest {

// The process id separates test programs running side by side, the counter separates calls within
// one, and the tick count separates a later process that gets the same id.
std::string UniquePipeName(const std::string& tag) {
  static std::atomic<int> n{0};
  return "kavotest-" + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n) + "-" +
         std::to_string(GetTickCount());
}

bool WaitForPipe(const std::string& name, DWORD ms) {
  std::string full = "\\\\.\\pipe\\" + name;
  DWORD start = GetTickCount();
  // Unsigned subtraction survives the wrap of the tick count: from 0xFFFFFFF0 to 0x10 it still
  // gives 32 ms.
  while (GetTickCount() - start < ms) {
    if (WaitNamedPipeA(full.c_str(), 100)) return true;
    // WaitNamedPipe fails at once while no such pipe exists, whatever its timeout, so this pause
    // keeps the loop from spinning.
    Sleep(20);
  }
  return false;
}

void EnsureStopToken() {
  // A token already set is kept, since a new one would no longer match agents started earlier.
  if (GetEnvironmentVariableA("KAVO_STOP_TOKEN", nullptr, 0)) return;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  SetEnvironmentVariableA("KAVO_STOP_TOKEN",
                          ("agenttest-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(now.QuadPart)).c_str());
}

Agent::Agent(const std::string& storeXml, const std::string& tag, const std::string& extraArgs)
    : dir_(tag), pipe_(UniquePipeName(tag)) {
  testsupport::WriteFileBytes(StorePath(), storeXml);
  // The child copies this process's environment when it is created, so the token must be set
  // before Start.
  EnsureStopToken();
  SetEnvironmentVariableA("KAVO_PIPE", pipe_.c_str());
  std::string cmd = testsupport::Quote(testsupport::BinPath("kavoagent.exe")) + " /Pipe:" + pipe_ +
                    " /Store:" + testsupport::Quote(StorePath()) + " /Alerts:" + testsupport::Quote(AlertPath()) + " " +
                    extraArgs;
  started_ = child_.Start(cmd) && WaitForPipe(pipe_, 20000);
}

// The body runs before the members are destroyed, so the agent is stopped before dir_ removes its
// store.
Agent::~Agent() { Stop(); }

testsupport::ProcessResult Agent::Client(const std::string& args) const {
  return testsupport::RunProcess(testsupport::Quote(testsupport::BinPath("kavoagent.exe")) + " /Pipe:" + pipe_ + " " +
                                 args);
}

std::string Agent::Stop() {
  // Output is handed out once: a second call, or one after a failed start, returns an empty
  // string.
  if (stopped_ || !child_.Handle()) return {};
  stopped_ = true;
  Client("/Stop");
  auto r = child_.Wait(20000);
  if (r.timedOut) child_.Kill();
  return r.output;
}

std::string Message::Response() const {
  LONG n = KAVOGetResponseDataSize(h);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  KAVOGetResponseData(h, s.data(), static_cast<DWORD>(n));
  return s;
}

Module::Module(const char* oidText) : oid(oidText) {
  KAVOInitialize(256, 0);
  status = KAVORegisterModule(&h, oid.h);
  // Either of the top two bits means failure; kOk (0x04000000) has neither. A null h keeps the
  // destructor from unregistering what was not registered.
  if (status & 0xC0000000) h = nullptr;
}

Module::~Module() {
  if (h) KAVOUnregisterModule(h);
  KAVOUninitialize();
}

DWORD Module::Send(const char* dest, DWORD id, const std::string& data, DWORD timeoutMs, std::string* response) {
  Oid d(dest);
  Message m(id, data);
  DWORD s = KAVOSendMessage(h, d.h, m.h, timeoutMs);
  // The response is copied here because m deletes its message on return.
  if (response) *response = m.Response();
  return s;
}

DWORD Module::Post(const char* dest, DWORD id, const std::string& data) {
  Oid d(dest);
  Message m(id, data);
  return KAVOPostMessage(h, d.h, m.h, 2000);
}

int32_t Module::Policy(DWORD id, const std::string& data, std::string* rest, DWORD* busStatus) {
  std::string r;
  DWORD s = Send(kPolicyManager, id, data, 15000, &r);
  // Stored before the checks, so a caller that gets INT32_MIN can still see what the bus said.
  if (busStatus) *busStatus = s;
  if (s != kOk || r.size() < 4) return INT32_MIN;
  int32_t status;
  // The answer starts with a 4-byte status: of 12 bytes, 4 go to status and 8 to rest.
  memcpy(&status, r.data(), 4);
  if (rest) *rest = r.substr(4);
  return status;
}

int32_t Module::Get(const char* oidText, HANDLE var) {
  PlxSetOID(var, oidText);
  const void* packed = nullptr;
  if (BndGetPackedOID(var, &packed) != 0) return INT32_MIN;
  std::string rest;
  int32_t s = Policy(0x24030001, std::string(static_cast<const char*>(packed), BndGetPackedOIDSize(packed)), &rest);
  // The returned status may thus come from the agent or, after its 0, from unpacking.
  if (s == 0) s = BndUnpackPolicyGetPackage(var, rest.data(), static_cast<DWORD>(rest.size()));
  return s;
}

int32_t Module::Set(HANDLE var) {
  void* bytes = nullptr;
  DWORD n = 0;
  if (BndCreatePolicySetPackage(var, &bytes, &n) != 0) return INT32_MIN;
  std::string rest;
  int32_t s = Policy(0x24030002, std::string(static_cast<const char*>(bytes), n), &rest);
  BndFreeMemory(bytes);
  if (s != INT32_MIN && !rest.empty()) return INT32_MIN + 1;  // the answer must be exactly 4 bytes
  return s;
}

std::string PackedOid(const char* oidText) {
  Oid o(oidText);
  const void* p = nullptr;
  if (BndGetPackedOID(o.h, &p) != 0) return {};
  return std::string(static_cast<const char*>(p), BndGetPackedOIDSize(p));
}

// The bytes are in memory order, low byte first on Windows: 7193 (0x1C19) becomes 19 1C 00 00.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string U16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

}  // namespace agenttest
