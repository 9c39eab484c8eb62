// The package launcher of the whole-run benchmark: as little as a launcher can
// do and still leave a successful run.
//
//   kitrun.exe /J:<kit> /D:<folder> /E     copies the kit into the folder
//   kitrun.exe /P:<folder> /OI /Q /NoReboot  records the installation that the
//                                            kit names, in policy, and exits 0
//
// A kit is two lines, "<product oid>" and "<hotfix id>". The installation is
// recorded as a row of the product's installed-hotfix table through the
// agent's bus from this process, as detection will read it. The agent's two
// libraries are loaded only for that: the unpacking run starts as a plain
// program does.
#include <windows.h>

#include <cstring>
#include <string>

#include "kavo32.h"
#include "kavo_bytes.h"
#include "kavo_oid.h"
#include "kavo_pipe.h"
#include "zortapi.h"

using namespace kavosim;

namespace {

constexpr char kPolicyManagerOid[] = "1.3.6.1.4.1.7193.11.1.15";
constexpr uint32_t kPolicyAddRowRequest = 0x2403F001;
constexpr char kKitName[] = "\\kit.txt";

// The value of switch `name` ("/J:"): up to the next " /", or the end.
std::string Switch(const std::string& command, const char* name) {
  size_t at = command.find(std::string(" ") + name);
  if (at == std::string::npos) return {};
  at += 1 + std::strlen(name);
  size_t end = command.find(" /", at);
  return command.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool ReadText(const std::string& path, std::string& text) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  char buffer[1024];
  DWORD got = 0;
  const bool ok = ReadFile(f, buffer, sizeof buffer, &got, nullptr) != FALSE;
  CloseHandle(f);
  text.assign(buffer, got);
  return ok;
}

// The agent library functions the recording uses, looked up beside this program.
struct AgentCalls {
  decltype(&KAVOInitialize) initialize = nullptr;
  decltype(&KAVOUninitialize) uninitialize = nullptr;
  decltype(&KAVORegisterModule) registerModule = nullptr;
  decltype(&KAVOUnregisterModule) unregisterModule = nullptr;
  decltype(&KAVOCreateMessage) createMessage = nullptr;
  decltype(&KAVODeleteMessage) deleteMessage = nullptr;
  decltype(&KAVOSetMessageData) setMessageData = nullptr;
  decltype(&KAVOSendMessage) sendMessage = nullptr;
  decltype(&KAVOGetResponseDataSize) responseSize = nullptr;
  decltype(&KAVOGetResponseDataBuffer) responseBuffer = nullptr;
  decltype(&PlxCreatePolicyOID) createOid = nullptr;
  decltype(&PlxClose) close = nullptr;
};

template <typename F>
bool Bind(HMODULE module, const char* name, F& slot) {
  slot = module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
  return slot != nullptr;
}

bool LoadAgentCalls(AgentCalls& c) {
  HMODULE kavo = LoadLibraryA("KAVO32.dll");
  HMODULE zort = LoadLibraryA("ZORTAPI.dll");
  return Bind(kavo, "KAVOInitialize", c.initialize) && Bind(kavo, "KAVOUninitialize", c.uninitialize) &&
         Bind(kavo, "KAVORegisterModule", c.registerModule) &&
         Bind(kavo, "KAVOUnregisterModule", c.unregisterModule) &&
         Bind(kavo, "KAVOCreateMessage", c.createMessage) && Bind(kavo, "KAVODeleteMessage", c.deleteMessage) &&
         Bind(kavo, "KAVOSetMessageData", c.setMessageData) && Bind(kavo, "KAVOSendMessage", c.sendMessage) &&
         Bind(kavo, "KAVOGetResponseDataSize", c.responseSize) &&
         Bind(kavo, "KAVOGetResponseDataBuffer", c.responseBuffer) &&
         Bind(zort, "PlxCreatePolicyOID", c.createOid) && Bind(zort, "PlxClose", c.close);
}

// One row (id, id) added to the table <oid>.2.9.10; true when policy took it.
bool RecordInstalled(const std::string& productOid, const std::string& id) {
  AgentCalls c;
  if (!LoadAgentCalls(c)) return false;
  OidParts oid;
  std::string packed;
  if (!ParseOid(productOid + ".2.9.10", &oid) || !PackOid(oid, &packed)) return false;
  ByteWriter request;
  request.Bytes(packed);
  request.U32(2);
  for (int i = 0; i < 2; ++i) {
    request.U32(static_cast<uint32_t>(id.size()));
    request.Raw(id.data(), id.size());
  }
  if (c.initialize(256, 0) & 0xC0000000) return false;
  bool recorded = false;
  HANDLE self = nullptr, manager = nullptr, module = nullptr;
  const std::string selfOid = "1.3.6.1.4.1.7193.11.98." + std::to_string(GetCurrentProcessId());
  if (c.createOid(selfOid.c_str(), &self) == 0 && c.createOid(kPolicyManagerOid, &manager) == 0 &&
      !(c.registerModule(&module, self) & 0xC0000000)) {
    if (HANDLE message = c.createMessage(kPolicyAddRowRequest)) {
      const std::string& data = request.Str();
      if (c.setMessageData(message, data.data(), static_cast<DWORD>(data.size())) == kStatusOk &&
          c.sendMessage(module, manager, message, 15000) == kStatusOk) {
        const char* answer = static_cast<const char*>(c.responseBuffer(message));
        int32_t status = -1;
        if (answer && c.responseSize(message) >= 4) std::memcpy(&status, answer, 4);
        recorded = status == 0;
      }
      c.deleteMessage(message);
    }
    c.unregisterModule(module);
  }
  if (manager) c.close(manager);
  if (self) c.close(self);
  c.uninitialize();
  return recorded;
}

}  // namespace

int main() {
  const std::string command = GetCommandLineA();
  const std::string kit = Switch(command, "/J:");
  if (!kit.empty()) {
    const std::string folder = Switch(command, "/D:");
    CreateDirectoryA(folder.c_str(), nullptr);
    return CopyFileA(kit.c_str(), (folder + kKitName).c_str(), FALSE) ? 0 : 2;
  }
  const std::string folder = Switch(command, "/P:");
  std::string text;
  if (folder.empty() || !ReadText(folder + kKitName, text)) return 3;
  const size_t eol = text.find('\n');
  if (eol == std::string::npos) return 4;
  return RecordInstalled(text.substr(0, eol), text.substr(eol + 1)) ? 0 : 1603;
}
