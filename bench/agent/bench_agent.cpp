// Bus round trip and policy get of the stand-in agent, each against the floor
// of a bare named-pipe round trip of the same bytes measured in this run.
// Rounds alternate floor and subject; the medians of the rounds are reported,
// which keeps a busy machine from tilting one side.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kavo_roundtrip.h"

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
    "  <var oid=\"1.3.6.1.4.1.7193.20.2.1\" type=\"string\">6.0.4.1212</var>\n"
    "</policy>\n";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
  return ok ? 0 : 1;
}
