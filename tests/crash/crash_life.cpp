#include "crash_life.h"

#include <tlhelp32.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "run_world.h"

namespace crash {

const Variant kDemo = {"demo", nullptr};
// The second member names the folder in kDemoFixes whose packed result becomes 1603; null leaves
// all of them as they are.
const Variant kDemoWithFailure = {"demo-with-failure", "hf-core"};

namespace {

// An answered run that exits with this code is followed by the next run without a restart between
// them.
constexpr DWORD kRetryAtOnce = 0x80000001;
// Three minutes for one agent run, not for the whole life. A run that takes longer ends the life
// without an answer.
constexpr DWORD kRunTimeLimitMs = 180000;

struct DemoFix {
  const char* folder;
  // Starts with a blank when not empty, because it is appended directly to the hash.
  const char* extra;  // more switches of its Add
};
const DemoFix kDemoFixes[] = {
    {"hf-office", ""},
    {"hf-legacy", ""},
    {"hf-core", ""},
    {"hf-firewall", " /RebootToBeDefinedByInstall"},
};
// Products of the demo policy, whose installed-hotfix tables are counted.
const char* const kDemoProducts[] = {"1.3.6.1.4.1.7193.1.1", "1.3.6.1.4.1.7193.1.2",
                                     "1.3.6.1.4.1.7193.1.3"};

// An empty value removes the variable, so processes started later do not find it at all.
void SetEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
}

std::string DemoSource(const std::string& file) {
  return testsupport::SourceDir() + "\\examples\\multifix\\" + file;
}

// The packed description of a variant, made once per process with the
// creator modes, as make demo packs it.
class Packed {
 public:
  // Packages are kept by variant name, so two variants must not share one. The map owns pointers,
  // which keeps the returned reference valid when another variant is added, and the scratch folder
  // lasts as long as the process.
  static const std::string& Description(const Variant& variant) {
    static std::map<std::string, std::unique_ptr<Packed>> packed;
    auto& slot = packed[variant.name];
    if (!slot) slot = std::make_unique<Packed>(variant);
    return slot->description_;
  }

  explicit Packed(const Variant& variant) : folder_(std::string("crash-") + variant.name) {
    description_ = folder_.File("hotfix.xml");
    testsupport::WriteFileBytes(description_,
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n</setup>\r\n");
    const std::string patchwarden = testsupport::Quote(testsupport::BinPath("patchwarden.exe"));
    for (const DemoFix& fix : kDemoFixes) {
      const std::string dir = folder_.File(fix.folder);
      CreateDirectoryA(dir.c_str(), nullptr);
      std::string jar;
      testsupport::ReadFileBytes(DemoSource(std::string(fix.folder) + "\\hotfix.jar"), &jar);
      if (variant.failingHotfix && std::string(variant.failingHotfix) == fix.folder) {
        const size_t at = jar.find("result=");
        if (at != std::string::npos) jar.replace(at, jar.find('\n', at) - at, "result=1603");
      }
      testsupport::WriteFileBytes(dir + "\\hotfix.jar", jar);
      CopyFileA(DemoSource(std::string(fix.folder) + "\\hotfix.ini").c_str(),
                (dir + "\\hotfix.ini").c_str(), FALSE);
      // Verified archives: Add computes each one's sha256 Hash.
      const std::string hash = "sha256";
      Pack("Add " + testsupport::Quote("/ConfigXml:" + description_) + " " +
           testsupport::Quote("/Jar:" + dir + "\\hotfix.jar") + " " +
           testsupport::Quote("/HotFixIni:" + dir + "\\hotfix.ini") + " /Hash:" + hash + fix.extra,
           patchwarden);
    }
    Pack("Config " + testsupport::Quote("/ConfigXml:" + description_) +
             " /Hash:demo-multifix-1 /DebugLevel:1",
         patchwarden);
  }

 private:
  static void Pack(const std::string& args, const std::string& patchwarden) {
    testsupport::ProcessResult r = testsupport::RunProcess(patchwarden + " " + args);
    if (r.exitCode != 0)
      std::fprintf(stderr, "crash: packing failed (0x%08lx): %s\n%s\n", r.exitCode, args.c_str(),
                   r.output.c_str());
  }

  testsupport::ScratchDir folder_;
  std::string description_;
};

// Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is
// returned.
std::string ImageName(const std::string& path) {
  return path.substr(path.find_last_of('\\') + 1);
}

// Ends every process the life left behind: the controller stand-in, the
// controller and the launcher of this world (found by image and folder).
void EndLeftovers(const runtest::RunWorld& world) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32 entry{};
  // Process32First fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  std::vector<DWORD> ids;
  for (BOOL ok = Process32First(snapshot, &entry); ok; ok = Process32Next(snapshot, &entry)) {
    const std::string name = entry.szExeFile;
    if (name == "crash_step.exe" || name == "patchwarden.exe" || name == "kitrun.exe" ||
        name == "kroagent.exe")
      ids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  for (DWORD id : ids) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                                 FALSE, id);
    if (!process) continue;
    char path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    // The image name alone could belong to another program. The path must also begin with this
    // world's root or be that of the same image in the binary folder. If the path cannot be read,
    // the process is left alone.
    const bool ours = QueryFullProcessImageNameA(process, 0, path, &size) &&
                      (std::string(path).rfind(world.Root(), 0) == 0 ||
                       std::string(path) == testsupport::BinPath(ImageName(path)));
    if (ours) {
      TerminateProcess(process, 1);
      // TerminateProcess returns before the process has ended. The wait, 5 seconds at most, keeps
      // a dying process from still writing while the caller goes on.
      WaitForSingleObject(process, 5000);
    }
    CloseHandle(process);
  }
}

// The machine restarts: every process of the run is gone, and the boot now
// lies after any reboot request, so a stored request date moves back.
void Reboot(const runtest::RunWorld& world) {
  // Comes first, so that no process of the run can store a new date after the old ones are moved
  // back.
  EndLeftovers(world);
  DWORD value = 0;
  // Only an item that exists is changed. Creating a missing one would complete a request that a
  // stop had left half stored, and hide the very state under test.
  if (world.Item(7, value)) runtest::RegSetDword(runtest::kSessionKey, "sn7", 20000101);
  if (world.Item(8, value)) runtest::RegSetDword(runtest::kSessionKey, "sn8", 0);
}

// Adds up the rows by Id over all the products; a count above 1 is what Judge takes for a second
// installation.
void CountRows(const runtest::RunWorld& world, std::map<std::string, int>& rows) {
  for (const char* oid : kDemoProducts) {
    testsupport::ProcessResult table = world.GetPolicy(std::string(oid) + ".2.9.10");
    std::istringstream lines(table.output);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("row\t", 0) != 0) continue;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t first = line.find('\t', 4);  // cells: Name, Id
      // In "row\tOffice\tHF1" the search from 4 finds the tab at 10, so the Id starts at 11. If no
      // tab follows it, the length runs past the end and substr takes the rest, which is why the
      // carriage return had to go first.
      if (first != std::string::npos) ++rows[line.substr(first + 1, line.find('\t', first + 1) - first - 1)];
    }
  }
}

}  // namespace

std::string Life::Summary() const {
  std::string text = "runs:";
  char code[16];
  for (const RunRecord& r : runs) {
    std::snprintf(code, sizeof code, " %08lx", r.agentExit);
    text += code;
    if (r.timedOut) text += "(hung)";
    if (r.rebootPending) text += "(reboot)";
  }
  if (retries) text += "; retried after a failure";
  if (reboots) text += "; reboots: " + std::to_string(reboots);
  text += finished ? "; answer " : "; no answer";
  if (finished) {
    std::snprintf(code, sizeof code, "%08lx", answer);
    text += code;
  }
  text += "; rows:";
  for (const auto& [id, n] : rows) text += " " + id + "=" + std::to_string(n);
  return text;
}

Life LiveOnce(const Variant& variant, const Plan& plan) {
  Life life;
  const std::string& description = Packed::Description(variant);
  runtest::RunWorld world("crash");
  CopyFileA(description.c_str(), (world.ControllerFolder() + "\\hotfix.xml").c_str(), FALSE);
  // The demo machine's policy, where RunWorld serves its store from.
  CopyFileA(DemoSource("policy-store.xml").c_str(), (world.Root() + "\\store.xml").c_str(), FALSE);
  if (!world.StartAgent()) {
    std::fprintf(stderr, "crash: the agent does not answer\n");
    return life;
  }
  SetEnv(kControllerVar, world.Controller());
  SetEnv(kFolderVar, world.Root());
  SetEnv(kPlanVar, plan.step ? FormatPlan(plan) : "");
  runtest::TraceTail tail;
  const std::string kro = testsupport::Quote(testsupport::BinPath("kroagent.exe")) + " " +
                          testsupport::Quote("/Controller:" + testsupport::BinPath("crash_step.exe")) +
                          " /DlgAnswer:4de";
  for (int run = 0; run < kMaxRuns; ++run) {
    const size_t stepsBefore = ReadJournal(world.Root()).size();
    testsupport::RunOptions options;
    options.timeoutMs = kRunTimeLimitMs;
    testsupport::ProcessResult r = testsupport::RunProcess(kro, options);
    RunRecord record;
    record.agentExit = r.exitCode;
    record.timedOut = r.timedOut || !r.started;
    record.rebootPending = world.HasItem(5) || world.HasItem(6);
    record.output = r.output;
    life.rebootRequested = life.rebootRequested || record.rebootPending;
    life.runs.push_back(record);
    if (record.timedOut) break;
    // A result that a stopped GetSessionResult never gave is no answer.
    bool answered = false;
    const std::vector<StepRecord> steps = ReadJournal(world.Root());
    for (size_t i = stepsBefore; i < steps.size(); ++i)
      if (steps[i].mode == "GetSessionResult") answered = !steps[i].stopped;
    if (answered && r.exitCode == 1 && life.retries < kRetriesAfterFailure) {
      // The agent tries a failed multi-fix again at its next start.
      ++life.retries;
      continue;
    }
    if (answered && (r.exitCode == 0 || r.exitCode == 1)) {
      life.finished = true;
      life.answer = r.exitCode;
      break;
    }
    if (!answered || r.exitCode != kRetryAtOnce) {
      Reboot(world);
      ++life.reboots;
    }
  }
  EndLeftovers(world);
  life.steps = ReadJournal(world.Root());
  CountRows(world, life.rows);
  life.trace = tail.Text();
  SetEnv(kControllerVar, "");
  SetEnv(kFolderVar, "");
  SetEnv(kPlanVar, "");
  return life;
}

namespace {

// The stopped step ended with 1 where the agent reads 1 as that step's own
// answer and changes its course: a CreateSession that cannot go on ends the
// run, a selection error ends the installations. (Install's 1, an
// installation that failed, the agent goes on from as from 0.)
bool StoppedStepAnsweredFailure(const Life& life) {
  for (const StepRecord& s : life.steps)
    if (s.stopped)
      return s.exitCode == 1 && (s.mode == "CreateSession" || s.mode == "FindNextHotFixToInstall");
  return false;
}

}  // namespace

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kSameAnswer: return "same answer";
    case Verdict::kFailureAsSuccess: return "failure reported as success";
    case Verdict::kNeverFinishes: return "never finishes";
    case Verdict::kInstalledTwice: return "installed twice";
    case Verdict::kRebootLost: return "reboot request lost";
    case Verdict::kOtherAnswer: return "other answer";
    case Verdict::kNeededRetry: return "needed a retry";
    case Verdict::kExtraReboot: return "extra reboot";
    case Verdict::kNeededRetryAfterOwnFailure: return "needed a retry (stopped step's 1)";
    case Verdict::kExtraRebootAfterOwnFailure: return "extra reboot (stopped step's 1)";
  }
  return "?";
}

bool SameAnswerButTheAgents(Verdict verdict) {
  return verdict == Verdict::kSameAnswer || verdict == Verdict::kNeededRetryAfterOwnFailure ||
         verdict == Verdict::kExtraRebootAfterOwnFailure;
}

Verdict Judge(const Life& life, const Life& reference) {
  for (const auto& [id, n] : life.rows)
    if (n > 1) return Verdict::kInstalledTwice;
  if (!life.finished) return Verdict::kNeverFinishes;
  bool fewerInstalled = false;
  for (const auto& [id, n] : reference.rows)
    if (n > 0 && (!life.rows.count(id) || life.rows.at(id) == 0)) fewerInstalled = true;
  if (life.answer == 0 && (reference.answer != 0 || fewerInstalled)) return Verdict::kFailureAsSuccess;
  if (life.answer != reference.answer || life.rows != reference.rows) return Verdict::kOtherAnswer;
  if (reference.rebootRequested && !life.rebootRequested) return Verdict::kRebootLost;
  const bool ownFailure = StoppedStepAnsweredFailure(life);
  if (life.retries > reference.retries)
    return ownFailure ? Verdict::kNeededRetryAfterOwnFailure : Verdict::kNeededRetry;
  if (life.reboots > reference.reboots)
    return ownFailure ? Verdict::kExtraRebootAfterOwnFailure : Verdict::kExtraReboot;
  return Verdict::kSameAnswer;
}

std::string TraceLineLostByTheKill(const Life& life, const Plan& plan) {
  if (plan.action != Action::kKill) return "";
  for (const StepRecord& step : life.steps) {
    if (step.step != plan.step || !step.stopped) continue;
    // The calls before the killed one (the plan's hit-th) have all returned.
    std::string lastLine = "-";
    for (size_t i = 0; i + 1 < static_cast<size_t>(plan.hit) && i < step.calls.size(); ++i)
      if (IsTraceWrite(step.calls[i])) lastLine = step.calls[i];
    if (step.traceEnd == lastLine) return "";
    return "the trace of killed step " + std::to_string(step.step) + " (" + step.mode + ") ends with " +
           step.traceEnd + ", its last line before the kill was " + lastLine;
  }
  return "";
}

bool Locate(const std::vector<StepRecord>& steps, const CallSelector& s, Plan& plan) {
  int ofMode = 0;
  for (const StepRecord& step : steps) ofMode += step.mode == s.mode;
  // Zero or less counts from the end: with 5 steps of the mode, -1 gives 5 + 1 - 1 = 5, the last
  // one. 0 gives 6, which no step reaches, so the search fails.
  const int wanted = s.modeOccurrence > 0 ? s.modeOccurrence : ofMode + 1 + s.modeOccurrence;
  int modeSeen = 0;
  for (const StepRecord& step : steps) {
    if (step.mode != s.mode || ++modeSeen != wanted) continue;
    int callSeen = 0;
    for (size_t i = 0; i < step.calls.size(); ++i) {
      if (step.calls[i].rfind(s.call, 0) != 0 || ++callSeen != s.callOccurrence) continue;
      // A call found at index 3 with offset 1 gives index 4 and, as hits count from 1, hit 5. With
      // a second text the search moves on to the next call that begins with it, never staying on
      // the found call itself.
      size_t at = i + static_cast<size_t>(s.offset);
      if (s.then)
        while (at < step.calls.size() && (at == i || step.calls[at].rfind(s.then, 0) != 0)) ++at;
      if (at >= step.calls.size()) return false;
      plan.step = step.step;
      plan.hit = static_cast<int>(at) + 1;
      return true;
    }
    // Only the chosen step is searched; a later step of the same mode is no substitute when the
    // call is missing here.
    return false;
  }
  return false;
}

}  // namespace crash
