// IsHotFixInstalled and IsHotFixNotApplicable against the stand-in agent, each
// against the floor of the bus traffic it needs, measured in the same run with
// bare library calls: joining the bus (initialise, module OID, registration,
// pump), the policy gets (two per string read, one for the table) and leaving
// it again. Rounds alternate floor and subject; medians are reported.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "agentlink/core/agent_api.h"
#include "agentlink/core/delay_load.h"
#include "agentlink/detection.h"
#include "agentlink/core/policy_request.h"
#include "standin_agent.h"
#include "support/figures.h"

namespace {

constexpr char kProduct[] = "1.3.6.1.4.1.7193.20";
constexpr char kStore[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<policy>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.11.2.1\" type=\"string\">8.0.2.100</var>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.20.2.1\" type=\"string\">8.0.1.5</var>\n"
    "  <table oid=\"1.3.6.1.4.1.7193.20.2.9.10\">\n"
    "    <column name=\"Name\" type=\"string\"/>\n    <column name=\"Id\" type=\"string\"/>\n"
    "    <row><cell>first</cell><cell>KB0</cell></row>\n"
    "    <row><cell>second</cell><cell>KB1</cell></row>\n"
    "  </table>\n</policy>\n";

double MicrosPerCall(int iterations, const std::function<bool()>& call) {
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  for (int i = 0; i < iterations; ++i)
    if (!call()) {
      std::fprintf(stderr, "bench_agentlink: call %d of %d failed\n", i + 1, iterations);
      return -1;
    }
  QueryPerformanceCounter(&end);
  return (end.QuadPart - start.QuadPart) * 1e6 / frequency.QuadPart / iterations;
}

// The packed OIDs of the variables read, made once.
struct PackedOid {
  std::string bytes;
  explicit PackedOid(const std::string& oid) {
    HANDLE var = nullptr;
    const void* packed = nullptr;
    if (PlxCreatePolicyVar(&var) == 0 && PlxSetOID(var, oid.c_str()) == 0 && BndGetPackedOID(var, &packed) == 0)
      bytes.assign(static_cast<const char*>(packed), static_cast<size_t>(BndGetPackedOIDSize(packed)));
    if (var != nullptr) PlxClose(var);
  }
};

// The bus traffic of one detection call with bare library calls: `gets` lists
// the variables fetched, in order.
bool BareTraffic(HANDLE manager, const std::vector<const PackedOid*>& gets) {
  HANDLE oid = nullptr, module = nullptr, pump = nullptr;
  if (!KavoSucceeded(KAVOInitialize(256, 0))) return false;
  bool ok = PlxCreateUserSessionPolicyOID("1.3.6.1.4.1.7193.1000", &oid) == 0 &&
            KavoSucceeded(KAVORegisterModule(&module, oid)) && KavoSucceeded(KAVOInitMessagePump(module, &pump));
  for (const PackedOid* get : gets) {
    if (!ok) break;
    HANDLE message = KAVOCreateMessage(POLICY_GET_REQUEST);
    KAVOSetMessageData(message, get->bytes.data(), static_cast<DWORD>(get->bytes.size()));
    ok = KAVOSendMessage(module, manager, message, kPolicyRequestTimeoutMs) == kKavoOk &&
         KAVOGetResponseDataSize(message) >= 4;
    KAVODeleteMessage(message);
  }
  if (pump != nullptr) KAVOStopMessagePump(pump);
  if (module != nullptr) KAVOUnregisterModule(module);
  if (oid != nullptr) PlxClose(oid);
  KAVOUninitialize();
  return ok;
}

bool Compare(const char* label, int rounds, int iterations, const std::function<bool()>& floorCall,
             const std::function<bool()>& subjectCall) {
  std::vector<double> floors, subjects;
  for (int r = 0; r < rounds; ++r) {
    // A fresh agent for every round: the stand-in serves a few hundred
    // registrations per instance.
    agentlinktest::StandInAgent agent(kStore);
    if (!agent.Started()) {
      std::fprintf(stderr, "bench_agentlink: cannot start kavoagent.exe\n");
      return false;
    }
    double f = MicrosPerCall(iterations, floorCall), s = MicrosPerCall(iterations, subjectCall);
    if (f <= 0 || s <= 0) {
      std::fprintf(stderr, "bench_agentlink: %s: %s failed\n", label, f <= 0 ? "floor" : "subject");
      return false;
    }
    floors.push_back(f);
    subjects.push_back(s);
  }
  double f = Median(floors), s = Median(subjects);
  std::printf("%-40s %9.1f us   floor %9.1f us   ratio %5.2f (target 1.50)\n", label, s, f, s / f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 20;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (iterations <= 0 || iterations > 100) iterations = 20;
  if (rounds <= 0) rounds = 7;
  if (!EnsureAgentLibrariesLoaded()) {
    std::fprintf(stderr, "bench_agentlink: cannot bind KAVO32.dll and ZORTAPI.dll\n");
    return 1;
  }
  HANDLE manager = nullptr;
  PlxCreatePolicyOID(kPolicyManagerOid, &manager);
  PackedOid agentVersion("1.3.6.1.4.1.7193.11.2.1"), productVersion("1.3.6.1.4.1.7193.20.2.1"),
      table("1.3.6.1.4.1.7193.20.2.9.10");

  HotFixRecord hotfix;
  hotfix.Index = 1;
  hotfix.Id = "KB1";
  hotfix.OID = kProduct;
  hotfix.VerMin = "8.0";
  hotfix.VerMax = "8.1";
  {
    agentlinktest::StandInAgent agent(kStore);
    bool check = false;
    if (!agent.Started() || !IsHotFixInstalled(hotfix, check) || !check) {
      std::fprintf(stderr, "bench_agentlink: detection does not see the installed hotfix\n");
      return 1;
    }
  }

  std::printf("bench_agentlink: %d calls per round, median of %d rounds\n", iterations, rounds);
  // Installed: the agent version and the product version (two gets each), the table (one).
  bool ok = Compare(
      "IsHotFixInstalled (5 policy gets)", rounds, iterations,
      [&] { return BareTraffic(manager, {&agentVersion, &agentVersion, &productVersion, &productVersion, &table}); },
      [&] {
        bool installed = false;
        return IsHotFixInstalled(hotfix, installed) && installed;
      });
  // Not applicable: the agent version and the product version.
  ok &= Compare(
      "IsHotFixNotApplicable (4 policy gets)", rounds, iterations,
      [&] { return BareTraffic(manager, {&agentVersion, &agentVersion, &productVersion, &productVersion}); },
      [&] {
        bool notApplicable = true;
        return IsHotFixNotApplicable(notApplicable, hotfix) && !notApplicable;
      });
  PlxClose(manager);
  return ok ? 0 : 1;
}
