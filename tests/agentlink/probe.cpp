// Test program for the binding of the agent libraries, copied by the tests into
// folders with or without the libraries beside it.
//   agentlink_probe bind     EnsureAgentLibrariesLoaded twice, with the guarded calls' details
//   agentlink_probe detect   both detection functions for the product in argv[2], hotfix argv[3]
// Prints "trace: <text>" for every KavoTrace text and "log: <text>" for the
// trace-log messages of this process.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agentlink/core/agent_api.h"
#include "agentlink/core/delay_load.h"
#include "agentlink/detection.h"
#include "agentlink/core/kavo_trace.h"
#include "trace_capture.h"

namespace {

void PrintTrace(const char* text) { std::printf("trace: %s\n", text); }

std::string LoadedFrom(const char* name) {
  HMODULE module = GetModuleHandleA(name);
  if (module == nullptr) return "(not loaded)";
  char path[MAX_PATH] = {};
  GetModuleFileNameA(module, path, MAX_PATH);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  SetKavoTraceSink(&PrintTrace);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "bind") {
    std::printf("first: %d\n", EnsureAgentLibrariesLoaded() ? 1 : 0);
    std::printf("second: %d\n", EnsureAgentLibrariesLoaded() ? 1 : 0);
    DelayLoadInfo info{};
    int result = GuardedLibraryCall(KAVODelayLoadInitialize, &info);
    std::printf("guarded KAVODelayLoadInitialize: %d info %d [%s] [%s]\n", result, result ? info.result : 0,
                result ? info.libraryName : "", result ? info.functionName : "");
    std::memset(&info, 0, sizeof info);
    result = GuardedLibraryCall(PlxInitLibrary, &info);
    std::printf("guarded PlxInitLibrary: %d info %d [%s] [%s]\n", result, result ? info.result : 0,
                result ? info.libraryName : "", result ? info.functionName : "");
    std::printf("KAVO32.dll from: %s\n", LoadedFrom("KAVO32.dll").c_str());
    std::printf("ZORTAPI.dll from: %s\n", LoadedFrom("ZORTAPI.dll").c_str());
    return 0;
  }
  if (mode == "detect" && argc > 3) {
    agentlinktest::LogCapture log;
    HotFixRecord hotfix;
    hotfix.OID = argv[2];
    hotfix.Id = argv[3];
    bool installed = false, notApplicable = true;
    bool a = IsHotFixInstalled(hotfix, installed);
    bool b = IsHotFixNotApplicable(notApplicable, hotfix);
    std::printf("installed: %d %d\n", a ? 1 : 0, installed ? 1 : 0);
    std::printf("notApplicable: %d %d\n", b ? 1 : 0, notApplicable ? 1 : 0);
    for (const std::string& line : log.Messages()) std::printf("log: %s\n", line.c_str());
    return 0;
  }
  std::printf("usage: agentlink_probe bind | detect <product oid> <hotfix id>\n");
  return 1;
}
