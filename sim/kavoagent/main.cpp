// kavoagent: the stand-in management agent.
//   kavoagent.exe /Store:<file> [/Pipe:<name>] [/Alerts:<file>] [/Log:<file>]
//                                                                 hosts the bus until stopped
//   kavoagent.exe [/Pipe:<name>] /Stop                            stops the agent on that pipe
//                                       (both take the stop token from KAVO_STOP_TOKEN)
//   kavoagent.exe [/Pipe:<name>] /Get:<oid>                       prints a policy variable
//   kavoagent.exe [/Pipe:<name>] /Set:<oid> /Int:<n> | /Str:<text> | /WStr:<text>
//   kavoagent.exe [/Pipe:<name>] /AddRow:<table oid> [/Cell:<text>]...
//   kavoagent.exe [/Pipe:<name>] /Send:<oid> /Id:<hex> [/Data:<text>] [/Post]
//                                                                 one message to any module
// Client exit codes: 0 done, 1 bad command line, 2 agent not reachable,
// 3 no such variable, 4 other failure.
#include <windows.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/handles.h"

#include "alert_handler.h"
#include "bus_server.h"
#include "kavo32.h"
#include "kavo_bytes.h"
#include "kavo_pipe.h"
#include "kavo_value.h"
#include "policy_manager.h"
#include "policy_store.h"
#include "zortapi.h"

using namespace kavosim;

namespace {

// Host, the stop command and the client commands share these codes, so a launcher can read them
// the same way in every mode. Host uses only 0, 1 and 4.
constexpr int kExitOk = 0, kExitUsage = 1, kExitNoAgent = 2, kExitNoVariable = 3, kExitFailed = 4;

// A console handler gets no context argument, so the stop event reaches it through this global. It
// borrows the handle that Host owns and is non-null only while that handle is open.
HANDLE g_stop = nullptr;

// The process that starts the agent gives it a secret in this variable; only
// a stop that carries it is obeyed, and /Stop takes it from its own
// environment. Without it the agent stops only by Ctrl+C.
constexpr const char* kStopTokenVariable = "KAVO_STOP_TOKEN";

std::string StopToken() {
  char buf[256];
  DWORD n = GetEnvironmentVariableA(kStopTokenVariable, buf, sizeof buf);
  // On success the returned length leaves out the terminator; when the buffer is too small it is
  // the size needed, terminator included. So 255 characters fit, while a 300-character value
  // returns 301 and counts as no token, the same as an unset variable.
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

// Windows calls this on a thread of its own, so it just signals the event and leaves the shutdown
// to the thread inside Serve. Returning TRUE keeps the default handler from ending the process at
// once.
BOOL WINAPI OnConsoleCtrl(DWORD) {
  if (g_stop) SetEvent(g_stop);
  return TRUE;
}

// /Cell may be repeated, so its values are kept in command-line order outside the map. A switch
// without a colon is stored with an empty value; presence must therefore be tested with count, not
// by looking at the value.
struct Args {
  std::map<std::string, std::string> single;
  std::vector<std::string> cells;
  std::vector<std::string> order;
};

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and a plain char above 0x7F can be
  // negative, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Checks only the form of each switch: a known name, given once. Whether the switches fit together
// is decided in main. On false, *error holds text ready for Usage.
bool ParseArgs(int argc, char** argv, Args* out, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) {
      *error = "unexpected argument \"" + a + "\"";
      return false;
    }
    // Only the first colon separates name and value, so "/Log:C:\a.log" gives "log" and
    // "C:\a.log". The name's length is colon - 1 because the leading slash or dash is skipped: in
    // "/Get:1.3" the colon is at 4 and the name has 3 characters.
    size_t colon = a.find(':');
    std::string name = Lower(a.substr(1, colon == std::string::npos ? std::string::npos : colon - 1));
    std::string value = colon == std::string::npos ? std::string() : a.substr(colon + 1);
    static const char* known[] = {"store", "pipe", "alerts", "log",  "stop", "get", "set",  "int",
                                  "str",   "wstr", "addrow", "cell", "send", "id",  "data", "post"};
    bool ok = false;
    for (const char* k : known) ok = ok || name == k;
    if (!ok) {
      *error = "unknown switch \"" + a + "\"";
      return false;
    }
    if (name == "cell") {
      out->cells.push_back(value);
      continue;
    }
    // Names are already lower case and stripped of their prefix, so "/Pipe:a" and "-PIPE:b"
    // collide here instead of one silently replacing the other.
    if (out->single.count(name)) {
      *error = "switch /" + name + " given twice";
      return false;
    }
    out->single[name] = value;
    out->order.push_back(name);
  }
  return true;
}

void Usage(const std::string& error) {
  fprintf(stderr,
          "kavoagent: %s\n"
          "usage: kavoagent /Store:<file> [/Pipe:<name>] [/Alerts:<file>] [/Log:<file>]\n"
          "       kavoagent [/Pipe:<name>] /Stop | /Get:<oid> | /Set:<oid> /Int:<n>|/Str:<text>|/WStr:<text>\n"
          "       kavoagent [/Pipe:<name>] /AddRow:<table oid> [/Cell:<text>]...\n"
          "       kavoagent [/Pipe:<name>] /Send:<oid> /Id:<hex> [/Data:<text>] [/Post]\n",
          error.c_str());
}

int Host(const Args& args) {
  std::string store = args.single.at("store");
  if (store.empty()) {
    Usage("/Store needs a file");
    return kExitUsage;
  }
  char full[MAX_PATH];
  DWORD n = GetFullPathNameA(store.c_str(), MAX_PATH, full, nullptr);
  if (n > 0 && n < MAX_PATH) store = full;
  std::string alerts;
  if (args.single.count("alerts")) {
    alerts = args.single.at("alerts");
  } else {
    size_t slash = store.find_last_of("\\/");
    alerts = (slash == std::string::npos ? std::string() : store.substr(0, slash + 1)) + "kavoalerts.log";
  }
  std::string pipe = ResolvePipeName(args.single.count("pipe") ? args.single.at("pipe") : std::string());
  if (pipe.empty()) {
    Usage("the pipe name must be a plain name");
    return kExitUsage;
  }
  if (args.single.count("log") && !SetAgentLogFile(args.single.at("log"))) {
    fprintf(stderr, "kavoagent: cannot open log file %s\n", args.single.at("log").c_str());
    return kExitFailed;
  }
  // One agent per store file: two would overwrite each other's sets.
  unique_hfile storeLock;
  std::string error;
  if (!LockPolicyStore(store, storeLock.put(), &error)) {
    fprintf(stderr, "kavoagent: cannot serve policy store %s: %s\n", store.c_str(), error.c_str());
    return kExitFailed;
  }
  BusServer bus(pipe);
  PolicyManager policy(store, &bus);
  AlertHandler alertHandler(alerts);
  VchModule vch;
  if (!policy.Load(&error)) {
    fprintf(stderr, "kavoagent: cannot load policy store %s: %s\n", store.c_str(), error.c_str());
    return kExitFailed;
  }
  OidParts oid;
  ParseOid(kPolicyManagerOid, &oid);
  bus.AddBuiltInModule(oid, [&](const Sender& s, uint32_t id, const std::string& d, std::string* r) {
    return policy.Handle(s, id, d, r);
  });
  ParseOid(kAlertHandlerOid, &oid);
  bus.AddBuiltInModule(oid, [&](const Sender& s, uint32_t id, const std::string& d, std::string* r) {
    return alertHandler.Handle(s.oid, id, d, r);
  });
  ParseOid(kVchOid, &oid);
  bus.AddBuiltInModule(oid, [&](const Sender& s, uint32_t id, const std::string& d, std::string* r) {
    return vch.Handle(s.oid, id, d, r);
  });
  bus.OnModuleGone([&](const Sender& m, bool lastOfOid) {
    policy.ModuleGone(m);
    if (lastOfOid) vch.ModuleGone(m.oid);
  });
  bus.SetStopToken(StopToken());
  // One agent per pipe name: a second pipe server of the same name would share
  // the clients with the first.
  std::string lockName = "Local\\kavoagent-" + pipe.substr(9);
  for (size_t i = 6; i < lockName.size(); ++i)
    lockName[i] = lockName[i] == '\\' ? '_' : static_cast<char>(tolower(static_cast<unsigned char>(lockName[i])));
  unique_handle instance(CreateMutexA(nullptr, FALSE, lockName.c_str()));
  if (!instance || GetLastError() == ERROR_ALREADY_EXISTS) {
    fprintf(stderr, "kavoagent: cannot create pipe %s: another agent uses this name\n", pipe.c_str());
    return kExitFailed;
  }
  if (!bus.Listen(&error)) {
    fprintf(stderr, "kavoagent: %s\n", error.c_str());
    return kExitFailed;
  }
  unique_handle stop(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  g_stop = stop.get();
  SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
  AgentLog("listening on %s, store %s, alerts %s", pipe.c_str(), store.c_str(), alerts.c_str());
  if (StopToken().empty()) AgentLog("no %s at start: only Ctrl+C stops this agent", kStopTokenVariable);
  bus.Serve(stop.get(), [&] { instance.reset(); });
  SetConsoleCtrlHandler(OnConsoleCtrl, FALSE);
  g_stop = nullptr;
  AgentLog("stopped");
  FlushAgentLog(5000);
  return kExitOk;
}

int StopAgent(const std::string& pipe) {
  DWORD err = 0;
  unique_handle h = ConnectPipe(pipe, 5000, &err);
  if (!h) {
    fprintf(stderr, "kavoagent: no agent on %s (error %lu)\n", pipe.c_str(), err);
    return kExitNoAgent;
  }
  std::string token = StopToken();
  if (token.empty()) {
    fprintf(stderr, "kavoagent: /Stop needs %s, as the agent was given it at its start\n", kStopTokenVariable);
    return kExitUsage;
  }
  PipeConn conn(std::move(h));
  Frame reply;
  if (conn.WriteFrame(kFrameStopAgent, token, 5000, nullptr) != Io::Ok ||
      conn.ReadFrame(&reply, 5000, nullptr) != Io::Ok) {
    fprintf(stderr, "kavoagent: the agent on %s did not answer\n", pipe.c_str());
    return kExitFailed;
  }
  ByteReader r(reply.payload);
  uint32_t status = kStatusFail;
  if (!r.U32(&status) || status != kStatusOk) {
    fprintf(stderr, "kavoagent: the agent on %s refused to stop (status %08lx): %s is not the one it was started with\n",
            pipe.c_str(), static_cast<unsigned long>(status), kStopTokenVariable);
    return kExitFailed;
  }
  // The agent lets its clients go once its name is free again.
  if (conn.ReadFrame(&reply, 15000, nullptr) != Io::Broken) {
    fprintf(stderr, "kavoagent: the agent on %s did not stop\n", pipe.c_str());
    return kExitFailed;
  }
  printf("agent on %s stopped\n", pipe.c_str());
  return kExitOk;
}

// A short-lived module that talks to the policy manager.
class PolicyClient {
 public:
  // Undoes Open in reverse: the module goes before the OID handle it was registered with, and the
  // library last. Each step is guarded because Open can fail halfway and leaves the cleanup to
  // this destructor.
  ~PolicyClient() {
    if (module_) KAVOUnregisterModule(module_);
    if (pm_) PlxClose(pm_);
    if (self_) PlxClose(self_);
    if (initialized_) KAVOUninitialize();
  }
  // The pipe argument serves only the error text; the library takes the name from KAVO_PIPE, which
  // must be set before this call. After false the object may only be destroyed.
  bool Open(const std::string& pipe) {
    // A status with either of its two top bits set counts as failure, here and in the tests below:
    // 0x80000001 fails, 0x00000001 does not.
    initialized_ = !(KAVOInitialize(256, 0) & 0xC0000000);
    // The process id as last number gives clients that run at the same time different OIDs.
    std::string oid = "1.3.6.1.4.1.7193.11.99." + std::to_string(GetCurrentProcessId());
    if (!initialized_ || PlxCreatePolicyOID(oid.c_str(), &self_) != 0 ||
        PlxCreatePolicyOID(kPolicyManagerOid, &pm_) != 0)
      return false;
    DWORD s = KAVORegisterModule(&module_, self_);
    if (s & 0xC0000000) {
      // Keeps the destructor from unregistering a module that was never registered.
      module_ = nullptr;
      fprintf(stderr, "kavoagent: cannot reach the agent on %s (status %08lx)\n", pipe.c_str(), s);
      return false;
    }
    return true;
  }
  // Any message to any module: the bus status; the response in `response`.
  DWORD Message(const std::string& dest, uint32_t id, const std::string& data, bool post, std::string* response) {
    HANDLE d = nullptr;
    if (PlxCreatePolicyOID(dest.c_str(), &d) != 0) return kStatusBadArg;
    HANDLE msg = KAVOCreateMessage(id);
    DWORD s = msg ? KAVOSetMessageData(msg, data.data(), static_cast<DWORD>(data.size())) : kStatusNoMemory;
    // Runs only if the message was created and filled; otherwise the earlier failure status is
    // what the caller gets.
    if (!(s & 0xC0000000)) s = post ? KAVOPostMessage(module_, d, msg, 15000) : KAVOSendMessage(module_, d, msg, 15000);
    // A posted message is not waited for, so there is no answer to read. After a send the response
    // is read whatever the status, and *response is left untouched when there is none.
    if (msg && !post) {
      LONG n = KAVOGetResponseDataSize(msg);
      const char* p = static_cast<const char*>(KAVOGetResponseDataBuffer(msg));
      if (n > 0 && p) response->assign(p, static_cast<size_t>(n));
    }
    if (msg) KAVODeleteMessage(msg);
    PlxClose(d);
    return s;
  }
  // The policy status of the answer, or false when the bus failed.
  bool Request(uint32_t id, const std::string& data, int32_t* status, std::string* rest) {
    HANDLE msg = KAVOCreateMessage(id);
    if (!msg) return false;
    DWORD s = KAVOSetMessageData(msg, data.data(), static_cast<DWORD>(data.size()));
    if (!(s & 0xC0000000)) s = KAVOSendMessage(module_, pm_, msg, 15000);
    // Stricter than the mask test: any status other than kStatusOk means there is no policy answer
    // to read.
    bool ok = s == kStatusOk;
    if (ok) {
      LONG n = KAVOGetResponseDataSize(msg);
      const char* p = static_cast<const char*>(KAVOGetResponseDataBuffer(msg));
      // An answer starts with a four-byte policy status, followed by the package. With n = 12,
      // four bytes go to *status and eight to *rest; fewer than four bytes are treated as a failed
      // request.
      ok = n >= 4 && p;
      if (ok) {
        memcpy(status, p, 4);
        rest->assign(p + 4, static_cast<size_t>(n - 4));
      }
    } else {
      fprintf(stderr, "kavoagent: request %08x failed with bus status %08lx\n", id, s);
    }
    // Both parts of the answer were copied out above, so the message and its buffer can go.
    KAVODeleteMessage(msg);
    return ok;
  }

 private:
  bool initialized_ = false;
  HANDLE self_ = nullptr;
  HANDLE pm_ = nullptr;
  HANDLE module_ = nullptr;
};

std::string CellText(const Cell& c) {
  if (c.type == ValueType::Int) return std::to_string(c.i);
  if (c.type == ValueType::StrW) return WideToAnsi(c.w);
  return c.a;
}

// Translates the policy manager's own status, which is separate from the bus status: a request can
// be delivered well and still be turned down.
int ExitFor(int32_t status, const std::string& what) {
  if (status == kPolicyOk) return kExitOk;
  fprintf(stderr, "kavoagent: %s: policy status %ld%s\n", what.c_str(), static_cast<long>(status),
          status == kPolicyNoVariable ? " (no such variable)" : "");
  return status == kPolicyNoVariable ? kExitNoVariable : kExitFailed;
}

// /Send:<oid> /Id:<hex> [/Data:<text>] [/Post]: one message to any module.
int SendCommand(const Args& args, const std::string& pipe) {
  const auto& a = args.single;
  OidParts oid;
  // Parsed only to reject a bad OID before connecting; Message builds its own handle from the
  // text.
  if (!ParseOid(a.at("send"), &oid)) {
    Usage("\"" + a.at("send") + "\" is not an OID");
    return kExitUsage;
  }
  char* end = nullptr;
  const std::string idText = a.count("id") ? a.at("id") : std::string();
  unsigned long id = strtoul(idText.c_str(), &end, 16);
  // strtoul stops at the first character it cannot use, so "1F" gives 31 and "1G" leaves end at
  // the G and is rejected. Empty text needs its own test, since there end already points at the
  // terminator.
  if (idText.empty() || *end) {
    Usage("/Send needs /Id:<hex message id>");
    return kExitUsage;
  }
  PolicyClient client;
  if (!client.Open(pipe)) return kExitNoAgent;
  std::string response;
  DWORD s = client.Message(a.at("send"), static_cast<uint32_t>(id), a.count("data") ? a.at("data") : std::string(),
                           a.count("post") != 0, &response);
  printf("status %08lx\n", s);
  if (!response.empty()) printf("response %s\n", response.c_str());
  return (s & 0xC0000000) ? kExitFailed : kExitOk;
}

// Builds the whole request before connecting, so a mistake on the command line is reported even
// when no agent runs.
int Client(const Args& args, const std::string& pipe) {
  const auto& a = args.single;
  // Falls through to "addrow" because main has already made sure that exactly one mode is given
  // and has sent the others elsewhere.
  std::string mode = a.count("get") ? "get" : a.count("set") ? "set" : "addrow";
  OidParts oid;
  if (!ParseOid(a.at(mode), &oid)) {
    Usage("\"" + a.at(mode) + "\" is not an OID");
    return kExitUsage;
  }
  std::string packed;
  PackOid(oid, &packed);
  std::string data;
  uint32_t id = 0;
  if (mode == "get") {
    id = kPolicyGetRequest;
    data = packed;
  } else if (mode == "set") {
    Variable v{oid, {}};
    // Each count is 0 or 1, so the sum is the number of value switches: /Int:5 with /Str:a gives 2
    // and is refused, as is none at all.
    int given = static_cast<int>(a.count("int") + a.count("str") + a.count("wstr"));
    if (given != 1) {
      Usage("/Set needs exactly one of /Int, /Str, /WStr");
      return kExitUsage;
    }
    Cell c;
    ValueType t = a.count("int") ? ValueType::Int : a.count("str") ? ValueType::StrA : ValueType::StrW;
    const std::string& text = a.at(t == ValueType::Int ? "int" : t == ValueType::StrA ? "str" : "wstr");
    if (!ParseTypedText(t, text, &c)) {
      Usage("\"" + text + "\" is not an int");
      return kExitUsage;
    }
    v.value.type = t;
    v.value.i = c.i;
    v.value.a = c.a;
    v.value.w = c.w;
    id = kPolicySetRequest;
    EncodeVariable(v, &data);
  } else {
    // After the packed OID come the number of cells and, for each, its length and its bytes
    // without a terminator. Cells "ab" and "c" take 4 + 4 + 2 + 4 + 1 = 15 bytes. Cells travel as
    // plain text, with no type attached.
    ByteWriter w;
    w.Bytes(packed);
    w.U32(static_cast<uint32_t>(args.cells.size()));
    for (const auto& c : args.cells) {
      w.U32(static_cast<uint32_t>(c.size()));
      w.Raw(c.data(), c.size());
    }
    id = kPolicyAddRowRequest;
    data = w.Str();
  }
  PolicyClient client;
  if (!client.Open(pipe)) return kExitNoAgent;
  int32_t status = 0;
  std::string rest;
  if (!client.Request(id, data, &status, &rest)) return kExitFailed;
  int code = ExitFor(status, mode + " " + a.at(mode));
  // A set or an added row is done once its status is known; only a get has a package to decode.
  if (code != kExitOk || mode != "get") return code;
  Variable v;
  if (!DecodeVariable(rest.data(), rest.size(), &v)) {
    fprintf(stderr, "kavoagent: the answer is not a variable package\n");
    return kExitFailed;
  }
  if (v.value.type != ValueType::Table) {
    Cell c;
    c.type = v.value.type;
    c.i = v.value.i;
    c.a = v.value.a;
    c.w = v.value.w;
    printf("%s %s\n", ValueTypeName(v.value.type), CellText(c).c_str());
    return kExitOk;
  }
  const Table& t = v.value.table;
  // The row and column counts come first, so a reader of the output knows how many lines of each
  // kind follow.
  printf("table %u %u\n", static_cast<unsigned>(t.rows.size()), static_cast<unsigned>(t.columns.size()));
  for (const auto& col : t.columns) printf("column %s %s\n", ValueTypeName(col.type), col.name.c_str());
  for (const auto& row : t.rows) {
    std::string line = "row";
    // The tab goes before each cell, so cells "a" and "b" print as "row", tab, "a", tab, "b", and
    // an empty cell still keeps its place.
    for (const auto& c : row) line += "\t" + CellText(c);
    printf("%s\n", line.c_str());
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::string error;
  if (!ParseArgs(argc, argv, &args, &error)) {
    Usage(error);
    return kExitUsage;
  }
  const auto& a = args.single;
  // Counts the modes present; each contributes at most 1 because ParseArgs refuses repeats.
  int modes = static_cast<int>(a.count("store") + a.count("stop") + a.count("get") + a.count("set") +
                               a.count("addrow") + a.count("send"));
  if (modes != 1) {
    Usage(modes ? "give only one of /Store, /Stop, /Get, /Set, /AddRow, /Send" : "nothing to do");
    return kExitUsage;
  }
  // Rejects switches that the chosen mode would otherwise silently ignore, such as /Data with
  // /Get. /Pipe is not tested because it goes with every mode.
  if ((!a.count("set") && (a.count("int") || a.count("str") || a.count("wstr"))) ||
      (!a.count("addrow") && !args.cells.empty()) || (!a.count("store") && (a.count("alerts") || a.count("log"))) ||
      (!a.count("send") && (a.count("id") || a.count("data") || a.count("post")))) {
    Usage("switch does not belong to this mode");
    return kExitUsage;
  }
  std::string pipeArg = a.count("pipe") ? a.at("pipe") : std::string();
  if (a.count("store")) return Host(args);
  std::string pipe = ResolvePipeName(pipeArg);
  if (pipe.empty()) {
    Usage("the pipe name must be a plain name");
    return kExitUsage;
  }
  // StopAgent opens the pipe itself and does not use the client library, so it needs no
  // environment variable.
  if (a.count("stop")) return StopAgent(pipe);
  // The client libraries find the agent through KAVO_PIPE.
  SetEnvironmentVariableA("KAVO_PIPE", pipe.c_str());
  if (a.count("send")) return SendCommand(args, pipe);
  return Client(args, pipe);
}
