// crash_sweep.exe: stops the demo multi-fix at every side-effect call of
// every controller step, one life per call, and compares each life with the
// life without a stop. Prints one line per kill point and the counts per
// verdict; exits 0 only when every life gave the same answer.
//
//   crash_sweep [/Variant:demo|failure] [/Codes:<hex>,...] [/Steps:<from>-<to>]
//               [/All] [/Shard:<i>/<n>] [/Point:<step>:<call>] [/Journal]
//
//   Kill points: every call that changes the registry, a file or starts a
//             process; of a row of trace-log lines between two such calls only
//             the first, since a stop at any of them leaves the same machine
//             state (/All: every call, trace lines included)
//   /Codes    exit codes the stopped step is ended with (default 1, as a user's
//             end of the process gives; 0 is what an agent that takes a killed
//             step for done would see)
//   /Steps    only the kill points of these steps of the life
//   /Shard    only every n-th kill point, from the i-th (0-based): shards run
//             side by side, each in a Wine prefix of its own
//   /Point    only this one kill point (step of the life, call of the step)
//   /Journal  only print the life without a stop, step by step, with its calls
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "crash_life.h"

namespace {

struct Options {
  const crash::Variant* variant = &crash::kDemo;
  std::vector<unsigned long> codes{1};
  int fromStep = 1;
  int toStep = 1 << 30;
  bool journalOnly = false;
  bool all = false;
  int shard = 0;
  int shards = 1;
  int pointStep = 0;
  int pointCall = 0;
};

struct KillPoint {
  const crash::StepRecord* step;
  std::string stepName;  // mode and its occurrence in the life
  size_t call;           // 1-based
};

std::vector<KillPoint> KillPoints(const std::vector<crash::StepRecord>& steps, bool all) {
  std::vector<KillPoint> points;
  std::map<std::string, int> modeSeen;
  for (const crash::StepRecord& s : steps) {
    const std::string name = s.mode + "#" + std::to_string(++modeSeen[s.mode]);
    bool traceBefore = false;  // the last side effect was a trace line
    for (size_t k = 1; k <= s.calls.size(); ++k) {
      const std::string& call = s.calls[k - 1];
      if (crash::IsLockRelease(call)) continue;
      const bool trace = crash::IsTraceWrite(call);
      if (all || !(trace && traceBefore)) points.push_back({&s, name, k});
      traceBefore = trace;
    }
  }
  return points;
}

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "/Variant:demo") {
      o.variant = &crash::kDemo;
    } else if (a == "/Variant:failure") {
      o.variant = &crash::kDemoWithFailure;
    } else if (a.rfind("/Codes:", 0) == 0) {
      o.codes.clear();
      for (size_t at = 7; at < a.size();) {
        char* end = nullptr;
        o.codes.push_back(std::strtoul(a.c_str() + at, &end, 16));
        at = static_cast<size_t>(end - a.c_str());
        if (at < a.size() && a[at] != ',') return false;
        ++at;
      }
    } else if (a.rfind("/Steps:", 0) == 0) {
      if (std::sscanf(a.c_str() + 7, "%d-%d", &o.fromStep, &o.toStep) != 2) return false;
    } else if (a.rfind("/Shard:", 0) == 0) {
      if (std::sscanf(a.c_str() + 7, "%d/%d", &o.shard, &o.shards) != 2 || o.shards < 1 ||
          o.shard < 0 || o.shard >= o.shards)
        return false;
    } else if (a.rfind("/Point:", 0) == 0) {
      if (std::sscanf(a.c_str() + 7, "%d:%d", &o.pointStep, &o.pointCall) != 2) return false;
    } else if (a == "/All") {
      o.all = true;
    } else if (a == "/Journal") {
      o.journalOnly = true;
    } else {
      return false;
    }
  }
  return !o.codes.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::printf("usage: crash_sweep [/Variant:demo|failure] [/Codes:<hex>,...] [/Steps:<from>-<to>]\n"
                "                   [/All] [/Shard:<i>/<n>] [/Point:<step>:<call>] [/Journal]\n");
    return 87;
  }
  const DWORD started = GetTickCount();
  const crash::Life reference = crash::LiveOnce(*options.variant, crash::Plan{});
  std::printf("life without a stop (%s): %s\n", options.variant->name, reference.Summary().c_str());
  const std::vector<KillPoint> points = KillPoints(reference.steps, options.all);
  size_t calls = 0;
  for (const crash::StepRecord& s : reference.steps) {
    for (const std::string& c : s.calls) calls += !crash::IsLockRelease(c);
    if (!options.journalOnly) continue;
    std::printf("step %2d %-24s exit %08lx, %zu calls\n", s.step, s.mode.c_str(), s.exitCode, s.calls.size());
    for (size_t i = 0; i < s.calls.size(); ++i) std::printf("    %3zu %s\n", i + 1, s.calls[i].c_str());
  }
  std::printf("%zu steps, %zu side-effect calls, %zu kill points, %.1f s\n", reference.steps.size(), calls,
              points.size(), (GetTickCount() - started) / 1000.0);
  std::fflush(stdout);
  if (options.journalOnly) return reference.finished ? 0 : 1;
  if (!reference.finished) {
    std::printf("the life without a stop gives no answer\n");
    return 1;
  }

  std::map<std::string, int> counts;
  int tried = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const KillPoint& p = points[i];
    if (static_cast<int>(i % static_cast<size_t>(options.shards)) != options.shard) continue;
    if (p.step->step < options.fromStep || p.step->step > options.toStep) continue;
    if (options.pointStep && (p.step->step != options.pointStep ||
                              static_cast<int>(p.call) != options.pointCall))
      continue;
    for (unsigned long code : options.codes) {
      crash::Plan plan;
      plan.step = p.step->step;
      plan.hit = static_cast<int>(p.call);
      plan.exitCode = code;
      const crash::Life life = crash::LiveOnce(*options.variant, plan);
      const crash::Verdict verdict = crash::Judge(life, reference);
      ++counts[crash::VerdictName(verdict)];
      const std::string traceLoss = crash::TraceLineLostByTheKill(life, plan);
      if (!traceLoss.empty()) {
        ++counts["trace line lost"];
        std::printf("    %s\n", traceLoss.c_str());
      }
      ++tried;
      std::printf("step %2d %-26s %3zu/%-3zu %-50s code %lx: %s | %s\n", p.step->step, p.stepName.c_str(),
                  p.call, p.step->calls.size(), p.step->calls[p.call - 1].c_str(), code,
                  crash::VerdictName(verdict), life.Summary().c_str());
      if (options.pointStep) std::printf("%s\n", life.trace.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("\n%d kill points tried in %.0f s\n", tried, (GetTickCount() - started) / 1000.0);
  for (const auto& [verdict, n] : counts) std::printf("  %-28s %d\n", verdict.c_str(), n);
  return counts.size() == 1 && counts.count(crash::VerdictName(crash::Verdict::kSameAnswer)) ? 0 : 1;
}
