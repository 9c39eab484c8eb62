// Bus round trip and policy get of the stand-in agent, each against the floor
// of a bare named-pipe round trip of the same bytes measured in this run.
// Rounds alternate floor and subject; the medians of the rounds are reported,
// which keeps a busy machine from tilting one side. Then rates: policy gets
// per second from 1 and 64 clients, detection calls per second from 8
// processes at once, and the gets of 8 clients while another one sets a
// variable of a 4 MB store over and over (target: at least half the rate
// without the sets).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kavo32.h"
#include "kavo_roundtrip.h"
#include "zortapi.h"
#include "support/figures.h"

#include <atomic>
#include <thread>

namespace {

std::string BinDir() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\'));
}

constexpr const char* kStore =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<policy>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.11.2.1\" type=\"string\">8.0.2.100</var>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.20.2.1\" type=\"string\">6.0.4.1212</var>\n"
    "  <table oid=\"1.3.6.1.4.1.7193.20.2.9.10\">\n"
    "    <column name=\"Name\" type=\"string\"/>\n"
    "    <column name=\"Id\" type=\"string\"/>\n"
    "    <row><cell>Network fix</cell><cell>HF-6.0.4-0001</cell></row>\n"
    "  </table>\n"
    "</policy>\n";

// Floor and subject in alternating rounds; false when a measurement failed.
bool Compare(const char* label, int rounds, const std::function<double()>& floorFn,
             const std::function<double()>& subjectFn) {
  std::vector<double> floors, subjects;
  for (int r = 0; r < rounds; ++r) {
    double f = floorFn(), s = subjectFn();
    if (f <= 0 || s <= 0) {
      fprintf(stderr, "bench_agent: %s: measurement failed\n", label);
      return false;
    }
    floors.push_back(f);
    subjects.push_back(s);
  }
  double f = Median(floors), s = Median(subjects);
  printf("%-44s %9.1f us   floor %8.1f us   ratio %6.2f\n", label, s, f, s / f);
  return true;
}

constexpr const char* kVersionOid = "1.3.6.1.4.1.7193.20.2.1";
constexpr const char* kSetOid = "1.3.6.1.4.1.7193.20.5";

// Calls per second of `clients` threads at once, each measuring its mean
// microseconds per call (set-up left out): the sum of their rates. 0 when one failed.
double RateOfThreads(int clients, const std::function<double()>& meanMicros) {
  std::vector<std::thread> threads;
  std::vector<double> means(static_cast<size_t>(clients), 0);
  for (int c = 0; c < clients; ++c) threads.emplace_back([&, c] { means[static_cast<size_t>(c)] = meanMicros(); });
  for (auto& t : threads) t.join();
  double rate = 0;
  for (double m : means) {
    if (m <= 0) return 0;
    rate += 1e6 / m;
  }
  return rate;
}

// Policy gets per second: `clients` threads of this process, each a module of
// its own doing `perClient` gets.
double GetsPerSecond(int clients, int perClient) {
  return RateOfThreads(clients, [&] { return kavosim::PolicyGetMicros(perClient, kVersionOid); });
}

// The floor's rate: bare pipe round trips of a get's bytes, from `clients` threads.
double PipeRatePerSecond(int clients, int perClient, size_t request, size_t reply) {
  return RateOfThreads(clients, [&] { return kavosim::PipeRoundTripMicros(perClient, request, reply); });
}

// Detection calls (IsHotFixInstalled and IsHotFixNotApplicable, each with a
// connection of its own) per second from `processes` agent_detection_load.exe
// at once; their start-up counts in.
double DetectionsPerSecond(const std::string& bin, int processes, int perProcess) {
  std::string cmd = "\"" + bin + "\\agent_detection_load.exe\" " + std::to_string(perProcess) +
                    " 1.3.6.1.4.1.7193.20 HF-6.0.4-0001 6.0.0.0 6.9.9.9";
  std::vector<PROCESS_INFORMATION> procs;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  double start = Seconds();
  for (int i = 0; i < processes; ++i) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = nul;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    std::string buf = cmd;
    if (!CreateProcessA(nullptr, buf.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) break;
    procs.push_back(pi);
  }
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (procs.size() != static_cast<size_t>(processes)) return 0;
  bool ok = true;
  for (auto& pi : procs) {
    DWORD code = 1;
    ok = ok && WaitForSingleObject(pi.hProcess, 300000) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code) &&
         code == 0;
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  double spent = Seconds() - start;
  return ok ? 2.0 * processes * perProcess / spent : 0;
}

// Sets kSetOid to new values until `stop`; counts them.
void SetLoop(const std::atomic<bool>& stop, std::atomic<int>* sets, std::atomic<bool>* failed) {
  KAVOInitialize(256, 0);
  HANDLE self = nullptr, pm = nullptr, module = nullptr, var = nullptr;
  std::string oid = "1.3.6.1.4.1.7193.952." + std::to_string(GetCurrentProcessId());
  if (PlxCreatePolicyOID(oid.c_str(), &self) != 0 || PlxCreatePolicyOID("1.3.6.1.4.1.7193.11.1.15", &pm) != 0 ||
      (KAVORegisterModule(&module, self) & 0xC0000000) || PlxCreatePolicyVar(&var) != 0 ||
      PlxSetOID(var, kSetOid) != 0) {
    *failed = true;
  } else {
    for (LONG v = 1; !stop; ++v) {
      PlxValue val{PLX_TYPE_INT, v};
      void* bytes = nullptr;
      DWORD n = 0;
      if (PlxSetValue(var, &val) != 0 || BndCreatePolicySetPackage(var, &bytes, &n) != 0) {
        *failed = true;
        break;
      }
      HANDLE msg = KAVOCreateMessage(0x24030002);
      KAVOSetMessageData(msg, bytes, n);
      BndFreeMemory(bytes);
      DWORD s = KAVOSendMessage(module, pm, msg, 30000);
      int32_t status = -1;
      if (s == 0x04000000 && KAVOGetResponseDataSize(msg) == 4)
        memcpy(&status, KAVOGetResponseDataBuffer(msg), 4);
      KAVODeleteMessage(msg);
      if (status != 0) {
        *failed = true;
        break;
      }
      ++*sets;
    }
  }
  if (var) PlxClose(var);
  if (module) KAVOUnregisterModule(module);
  if (pm) PlxClose(pm);
  if (self) PlxClose(self);
  KAVOUninitialize();
}

std::string BigStore() {
  // About 4 MB: a table of 40,000 rows of ~100 bytes beside the variables.
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<policy>\n";
  xml += "  <var oid=\"1.3.6.1.4.1.7193.20.2.1\" type=\"string\">6.0.4.1212</var>\n";
  xml += "  <var oid=\"1.3.6.1.4.1.7193.20.5\" type=\"int\">0</var>\n";
  xml += "  <table oid=\"1.3.6.1.4.1.7193.20.3\">\n    <column name=\"Text\" type=\"string\"/>\n";
  const std::string pad(60, 'x');
  for (int i = 0; i < 40000; ++i) xml += "    <row><cell>row " + std::to_string(i) + " " + pad + "</cell></row>\n";
  return xml + "  </table>\n</policy>\n";
}

void PrintRates(const char* label, std::vector<double> subject, std::vector<double> floor) {
  std::sort(subject.begin(), subject.end());
  std::sort(floor.begin(), floor.end());
  double s = subject[subject.size() / 2], f = floor[floor.size() / 2];
  printf("%-44s %9.0f /s (lowest %.0f)   floor %8.0f /s   ratio %6.3f\n", label, s, subject.front(), f, s / f);
}

// Gets of 8 clients on a 4 MB store, alone and while a ninth client sets a
// variable of it over and over (each set writes the whole store).
bool SetsBesideGets(int iterations, int rounds) {
  kavosim::BenchAgent big(BinDir(), BigStore());
  if (!big.Ok()) {
    fprintf(stderr, "bench_agent: cannot start kavoagent.exe over a 4 MB store\n");
    return false;
  }
  std::vector<double> alone, beside;
  int setsDone = 0;
  double setSeconds = 0;
  for (int r = 0; r < rounds; ++r) {
    alone.push_back(GetsPerSecond(8, iterations / 4));
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<int> sets{0};
    double start = Seconds();
    std::thread setter(SetLoop, std::cref(stop), &sets, &failed);
    while (sets == 0 && !failed && Seconds() - start < 30) Sleep(1);  // the first set is under way
    beside.push_back(GetsPerSecond(8, iterations / 4));
    stop = true;
    setter.join();
    setsDone += sets;
    setSeconds += Seconds() - start;
    if (failed || alone.back() <= 0 || beside.back() <= 0) {
      fprintf(stderr, "bench_agent: gets beside sets failed\n");
      return false;
    }
  }
  std::sort(alone.begin(), alone.end());
  std::sort(beside.begin(), beside.end());
  double a = alone[alone.size() / 2], b = beside[beside.size() / 2];
  printf("%-44s %9.0f /s (lowest %.0f)   alone %8.0f /s   ratio %6.3f (target >= 0.5)\n",
         "gets of 8 clients beside sets, 4 MB store", b, beside.front(), a, b / a);
  printf("%-44s %9.1f ms each (%d sets)\n", "set of a variable of the 4 MB store",
         setsDone ? 1000 * setSeconds / setsDone : 0.0, setsDone);
  return b / a >= 0.5;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? atoi(argv[1]) : 500;
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  if (iterations <= 0) iterations = 500;
  if (rounds <= 0) rounds = 5;
  kavosim::BenchAgent agent(BinDir(), kStore);
  if (!agent.Ok()) {
    fprintf(stderr, "bench_agent: cannot start kavoagent.exe\n");
    return 1;
  }
  printf("bench_agent: %d round trips per round, median of %d rounds\n", iterations, rounds);
  // What the sender's connection carries: frame head (8), flags, id and
  // time-out (12), the packed destination OID (10 components: 42), the data;
  // back: frame head, status, the response.
  const size_t sendHead = 8 + 12 + 42, replyHead = 8 + 4;
  bool ok = true;
  for (size_t bytes : {64u, 4096u}) {
    std::string label = "bus round trip (send and answer), " + std::to_string(bytes) + " B";
    ok &= Compare(
        label.c_str(), rounds,
        [&] { return kavosim::PipeRoundTripMicros(iterations, sendHead + bytes, replyHead + bytes); },
        [&] { return kavosim::BusRoundTripMicros(iterations, bytes); });
  }
  // A policy get of a short string: the packed OID there; status and package back.
  const size_t getRequest = sendHead, getReply = replyHead + 4 + 38 + 1 + 4 + 10;
  ok &= Compare(
      "policy get (string variable)", rounds,
      [&] { return kavosim::PipeRoundTripMicros(iterations, getRequest, getReply); },
      [&] { return kavosim::PolicyGetMicros(iterations, "1.3.6.1.4.1.7193.20.2.1"); });
  if (!ok) return 1;

  // Rates, each round floor then subject.
  for (int clients : {1, 64}) {
    std::vector<double> subject, floor;
    int per = clients == 1 ? iterations : std::max(iterations / 8, 20);
    for (int r = 0; r < rounds; ++r) {
      floor.push_back(PipeRatePerSecond(clients, per, getRequest, getReply));
      subject.push_back(GetsPerSecond(clients, per));
      if (floor.back() <= 0 || subject.back() <= 0) {
        fprintf(stderr, "bench_agent: gets from %d clients failed\n", clients);
        return 1;
      }
    }
    std::string label = "policy gets, " + std::to_string(clients) + " client" + (clients > 1 ? "s" : "");
    PrintRates(label.c_str(), subject, floor);
  }
  {
    std::vector<double> subject, floor;
    for (int r = 0; r < rounds; ++r) {
      floor.push_back(PipeRatePerSecond(8, iterations / 4, getRequest, getReply));
      subject.push_back(DetectionsPerSecond(BinDir(), 8, std::max(iterations / 5, 10)));
      if (subject.back() <= 0) {
        fprintf(stderr, "bench_agent: detection from 8 processes failed\n");
        return 1;
      }
    }
    PrintRates("detection calls, 8 processes", subject, floor);
  }
  return SetsBesideGets(iterations, rounds) ? 0 : 1;
}
