// bench_run: the cost of hotfix selection and of whole multi-fix runs.
//
// 1. FindNextHotFixToInstall over descriptions of 10 and 100 hotfixes that are
//    all installed (so the final check runs as well), against its floor: the
//    detection calls it needs, 2 per hotfix (one in the first pass, one in
//    the final check), made directly. Both are measured in a worker, a copy of
//    this program in its own folder with the description beside it.
// 2. Whole successful runs of 20 and of 400 hotfixes (sizes and rounds can be
//    given: bench_run [rounds] [size ...]), driven by kroagent with a launcher
//    that records every installation in policy, so that the final check finds
//    them all. In each round, and for each size, the run is measured beside its
//    floor, the process starts the run must make (every controller step, as
//    kroagent starts it, and two launcher starts per hotfix, with the
//    launcher's creation flags, and kroagent itself), each a no-op program;
//    run and floor take turns in which comes first. Printed: the run against
//    its floor, the cost per hotfix at each size against the smallest size's run of the same round,
//    and from the controller's trace lines the cost of one
//    FindNextHotFixToInstall + Install pair with and without the two launcher
//    runs (timed from the line before the first launcher start to the line
//    after the second).
// 3. The peer: one whole `msiexec /i peer.msi /qn` of a one-file package
//    (peer.msi beside this program; scripts/bench.sh builds it with msitools'
//    wixl), in the same rounds, against the controller's own cost per hotfix.
// Every figure is given as the median and the minimum over the rounds.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "description/config_xml_handler.h"
#include "agentlink/detection.h"
#include "base/sha256.h"
#include "controller/hotfix_selection.h"
#include "session/session.h"
#include "support/figures.h"

namespace {

constexpr char kSessionKey[] = "SOFTWARE\\Varnok\\Zelmar\\HotFix";
constexpr char kAgentKey[] = "SOFTWARE\\Varnok\\Zelmar\\Management Agent";
constexpr char kInstalledOid[] = "1.3.6.1.4.1.7193.30.41";

std::string ModulePath() {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return std::string(path, n);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool WriteText(const std::string& path, const std::string& text) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
  return ok && written == text.size();
}

std::string Quote(const std::string& s) {
  return s.find(' ') == std::string::npos ? s : "\"" + s + "\"";
}

// Starts a program and waits for it; its output goes to `output` when given,
// else to ours. Returns the exit code, or 0xFFFFFFFF when it cannot start.
// The output is collected in a temporary file and read once the program has
// ended: polling a pipe while a whole run goes on would load the wineserver
// that every step of the run needs, and so slow down what is measured.
DWORD Run(const std::string& commandLine, std::string* output = nullptr, DWORD flags = 0) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE outFile = INVALID_HANDLE_VALUE;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  if (output) {
    char folder[MAX_PATH] = {};
    char name[MAX_PATH] = {};
    if (!GetTempPathA(MAX_PATH, folder) || !GetTempFileNameA(folder, "pwb", 0, name))
      return 0xFFFFFFFF;
    outFile = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &sa, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (outFile == INVALID_HANDLE_VALUE) {
      DeleteFileA(name);
      return 0xFFFFFFFF;
    }
    si.hStdOutput = outFile;
    si.hStdError = outFile;
  }
  std::vector<char> cmd(commandLine.begin(), commandLine.end());
  cmd.push_back('\0');
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si,
                           &pi);
  if (!ok) {
    if (outFile != INVALID_HANDLE_VALUE) CloseHandle(outFile);
    return 0xFFFFFFFF;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (output) {
    LARGE_INTEGER zero{};
    if (SetFilePointerEx(outFile, zero, nullptr, FILE_BEGIN)) {
      char buf[4096];
      DWORD got = 0;
      while (ReadFile(outFile, buf, sizeof buf, &got, nullptr) && got > 0) output->append(buf, got);
    }
    CloseHandle(outFile);
  }
  return code;
}

// The values of a registry key, put back when the benchmark ends.
class SavedKey {
 public:
  explicit SavedKey(const char* path) : path_(path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    existed_ = true;
    for (DWORD i = 0;; ++i) {
      char name[1024];
      DWORD nameLength = sizeof name;
      BYTE data[8192];
      DWORD size = sizeof data;
      DWORD type = 0;
      if (RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS)
        break;
      values_.push_back({std::string(name, nameLength), type,
                         std::string(reinterpret_cast<char*>(data), size)});
    }
    RegCloseKey(key);
  }
  ~SavedKey() {
    Clear();
    if (!existed_) {
      RegDeleteKeyA(HKEY_LOCAL_MACHINE, path_);
      return;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return;
    for (const Value& v : values_)
      RegSetValueExA(key, v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                     static_cast<DWORD>(v.data.size()));
    RegCloseKey(key);
  }
  void Clear() const {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path_, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    for (;;) {
      char name[1024];
      DWORD nameLength = sizeof name;
      if (RegEnumValueA(key, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
              ERROR_SUCCESS ||
          RegDeleteValueA(key, name) != ERROR_SUCCESS)
        break;
    }
    RegCloseKey(key);
  }
  void SetString(const char* name, const std::string& text) const {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return;
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
  }

 private:
  struct Value {
    std::string name;
    DWORD type;
    std::string data;
  };
  const char* path_;
  bool existed_ = false;
  std::vector<Value> values_;
};

std::string HotfixId(int i) { return "HF-BENCH-" + std::to_string(i); }

// A description of `count` hotfixes of one product, their kits in `kitFolder`;
// `verified`: each entry's Hash is its kit's "sha256:<hex>", checked by Install.
std::string Description(int count, const std::string& oid, const std::string& kitFolder,
                        const std::string& id, bool verified = false) {
  std::string content;
  std::string entries;
  for (int i = 0; i < count; ++i) {
    std::string name = "HF" + std::to_string(i);
    content += (i ? ", " : "") + name;
    std::string hash = std::to_string(7000 + i);
    Sha256Digest digest{};
    DWORD error = 0;
    if (verified && HashFile(kitFolder + "\\" + HotfixId(i) + ".kit", digest, error))
      hash = FormatVerifiedHash(digest);
    entries += "<" + name + "><Index>" + std::to_string(i) + "</Index><Id>" + HotfixId(i) +
               "</Id><Hash>" + hash + "</Hash><OID>" + oid +
               "</OID><VerMin></VerMin><VerMax></VerMax><Reboot>0</Reboot><FilePath>" + kitFolder +
               "\\" + HotfixId(i) + ".kit</FilePath></" + name + ">\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<setup>\n<hotfix><content>" + content +
         "</content><Version>8.3.120</Version><Id>" + id +
         "</Id><DebugLevel>0</DebugLevel></hotfix>\n" + entries + "</setup>\n";
}

// Policy: the agent's version; one product with the first `installedCount`
// benchmark hotfixes installed, and the products of the whole runs, one per
// run, with none.
std::string Store(int installedCount, const std::vector<std::string>& freshOids) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<policy>\n"
      "<var oid=\"1.3.6.1.4.1.7193.11.2.1\" type=\"string\">8.3.120.0</var>\n";
  std::vector<std::string> oids = {kInstalledOid};
  oids.insert(oids.end(), freshOids.begin(), freshOids.end());
  for (const std::string& oid : oids) {
    xml += "<var oid=\"" + oid + ".2.1\" type=\"string\">1.0.0.0</var>\n";
    xml += "<table oid=\"" + oid +
           ".2.9.10\"><column name=\"Name\" type=\"string\"/><column name=\"Id\" type=\"string\"/>\n";
    if (oid == kInstalledOid)
      for (int i = 0; i < installedCount; ++i)
        xml += "<row><cell>" + HotfixId(i) + "</cell><cell>" + HotfixId(i) + "</cell></row>\n";
    xml += "</table>\n";
  }
  return xml + "</policy>\n";
}

// ---- where a whole run's time goes, from the controller's trace lines --------

std::string TraceFilePath() {
  char folder[MAX_PATH] = {};
  UINT n = GetWindowsDirectoryA(folder, MAX_PATH);
  return std::string(folder, n) + "\\patchwarden.log";
}

std::string ReadFrom(const std::string& path, unsigned long long offset) {
  std::string text;
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return text;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (SetFilePointerEx(f, at, nullptr, FILE_BEGIN)) {
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
  }
  CloseHandle(f);
  return text;
}

// One controller process as its trace lines show it: first and last line,
// the mode it ran and the times of a few marks (ms of the day, -1 unseen).
struct StepTrace {
  unsigned pid = 0;
  double first = 0, last = 0;
  std::string mode;
  double modeAt = -1, openAt = -1, firstCheckAt = -1, selectedIndexAt = -1, foundAt = -1,
         unpackAt = -1, kroCheckAt = -1;
};

std::vector<StepTrace> ParseSteps(const std::string& text) {
  static const char* kModes[] = {"CreateSession",    "IfProlog",        "HandlePrologResult",
                                 "FindNextHotFixToInstall", "Install", "IfRebootRequired",
                                 "GetSessionResult", "IfRestartDlg",    "HandleRestartDlgResult"};
  std::vector<StepTrace> steps;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    int y, mo, d, h, mi, sec, ms;
    unsigned pid, tid;
    int used = 0;
    if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%d p:%u t:%u%n", &y, &mo, &d, &h, &mi, &sec,
                    &ms, &pid, &tid, &used) < 9 || used == 0 ||
        static_cast<size_t>(used) >= line.size() || line[static_cast<size_t>(used)] != ' ')
      continue;
    ++used;  // the one blank after the prefix; a message line's TAB stays
    const double t = ((h * 60.0 + mi) * 60.0 + sec) * 1000.0 + ms;
    const std::string body = line.substr(static_cast<size_t>(used));
    if (steps.empty() || steps.back().pid != pid) {
      steps.push_back({});
      steps.back().pid = pid;
      steps.back().first = t;
    }
    StepTrace& s = steps.back();
    s.last = t;
    if (s.mode.empty()) {
      for (const char* m : kModes)
        if (body == m) {
          s.mode = m;
          s.modeAt = t;
        }
    }
    auto mark = [&](double& at, const char* prefix) {
      if (at < 0 && body.compare(0, std::strlen(prefix), prefix) == 0) at = t;
    };
    mark(s.openAt, "Session::OpenSession");
    mark(s.firstCheckAt, "\tchecking hotfix: ");
    mark(s.selectedIndexAt, "\tselected index: ");
    mark(s.foundAt, "\tfound: ");
    mark(s.unpackAt, "\tunpacking hotfix ");
    mark(s.kroCheckAt, "Session::CheckKroRestart");
  }
  return steps;
}

// One FindNextHotFixToInstall + Install pair and its launcher runs, as the
// trace lines of a run show them: means over the pairs seen.
struct PairCost {
  int pairs = 0;
  double pairMs = 0;      // from the last line of the step before the pair to the Install's last
  double launcherMs = 0;  // from the line before the first launcher start to the line after the second
};

PairCost PairsOf(const std::vector<StepTrace>& steps) {
  PairCost cost;
  double pairs = 0, launchers = 0;
  for (size_t i = 2; i < steps.size(); ++i) {
    const StepTrace& install = steps[i];
    if (install.mode != "Install" || steps[i - 1].mode != "FindNextHotFixToInstall" ||
        install.unpackAt < 0 || install.kroCheckAt < 0)
      continue;
    pairs += install.last - steps[i - 2].last;
    launchers += install.kroCheckAt - install.unpackAt;
    ++cost.pairs;
  }
  if (cost.pairs) {
    cost.pairMs = pairs / cost.pairs;
    cost.launcherMs = launchers / cost.pairs;
  }
  return cost;
}

void PrintAnatomy(const std::vector<StepTrace>& steps, double plainStartMs, double launcherStartMs) {
  struct Sum {
    int n = 0;
    double gap = 0, inside = 0, open = 0;
  };
  std::map<std::string, Sum> byMode;
  double listInFind = 0, listInInstall = 0, launchers = 0;
  int finds = 0, installs = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const StepTrace& s = steps[i];
    if (s.mode.empty()) continue;
    Sum& sum = byMode[s.mode];
    ++sum.n;
    if (i > 0) sum.gap += s.first - steps[i - 1].last;
    sum.inside += s.last - s.first;
    if (s.openAt >= 0 && s.modeAt >= 0) sum.open += s.modeAt - s.openAt;
    if (s.mode == "FindNextHotFixToInstall" && s.firstCheckAt >= 0) {
      listInFind += s.firstCheckAt - s.modeAt;
      ++finds;
    }
    if (s.mode == "Install" && s.selectedIndexAt >= 0 && s.foundAt >= 0 && s.unpackAt >= 0 &&
        s.kroCheckAt >= 0) {
      listInInstall += s.foundAt - s.selectedIndexAt;
      launchers += s.kroCheckAt - s.unpackAt;
      ++installs;
    }
  }
  std::printf("    step anatomy from the trace lines (gap = from the previous step's last line to\n"
              "    this step's first: its process start and the previous one's exit; a no-op start\n"
              "    costs %.1f ms here):\n",
              plainStartMs);
  for (const auto& [mode, sum] : byMode)
    std::printf("      %-24s %3d steps: gap %6.1f ms, traced %6.1f ms (of which session opening "
                "%5.1f ms)\n",
                mode.c_str(), sum.n, sum.gap / sum.n, sum.inside / sum.n, sum.open / sum.n);
  if (finds)
    std::printf("      hotfix list read in FindNextHotFixToInstall: %.1f ms per step\n", listInFind / finds);
  if (installs)
    std::printf("      hotfix list read in Install (GetSelectedHotfix): %.1f ms per step; the two "
                "launcher runs %.1f ms per step (floor 2 x %.1f ms)\n",
                listInInstall / installs, launchers / installs, launcherStartMs);
}

// The trace file's bytes, emptied for each run and put back at the end.
class SavedTrace {
 public:
  explicit SavedTrace(std::string path) : path_(std::move(path)) {
    existed_ = GetFileAttributesA(path_.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (existed_) bytes_ = ReadFrom(path_, 0);
  }
  ~SavedTrace() {
    if (existed_) WriteText(path_, bytes_);
    else DeleteFileA(path_.c_str());
  }
  void Empty() const { WriteText(path_, ""); }
  std::string Read() const { return ReadFrom(path_, 0); }

 private:
  std::string path_;
  bool existed_ = false;
  std::string bytes_;
};

// ---- worker: selection against its detection floor --------------------------

int Worker(int reps) {
  HotFixList hotfixes;
  if (!ConfigXmlHandler::ReadHotFixList("", hotfixes)) {
    std::printf("worker: cannot read the description\n");
    return 1;
  }
  const size_t n = hotfixes.size();
  double floorTime = 0;
  double selectionTime = 0;
  for (int rep = 0; rep < reps; ++rep) {
    double t0 = Seconds();
    for (int pass = 0; pass < 2; ++pass) {
      for (const HotFixRecord& h : hotfixes) {
        bool installed = false;
        if (!IsHotFixInstalled(h, installed) || !installed) {
          std::printf("worker: detection failed for %s\n", h.Id.c_str());
          return 1;
        }
      }
    }
    double t1 = Seconds();
    Session session{Session::NoOpen{}};
    int code = FindNextHotFixToInstall(session);
    double t2 = Seconds();
    if (code != 11038 || !session.items[MultiFixProcessed].present ||
        session.items[HotfixesFailed].present) {
      std::printf("worker: unexpected selection result %d\n", code);
      return 1;
    }
    floorTime += t1 - t0;
    selectionTime += t2 - t1;
  }
  std::printf(
      "  %3zu hotfixes: FindNextHotFixToInstall %8.1f ms, floor (%zu detection calls) %8.1f ms, "
      "ratio %.2fx, %.2f ms per hotfix\n",
      n, 1000 * selectionTime / reps, 2 * n, 1000 * floorTime / reps, selectionTime / floorTime,
      1000 * selectionTime / reps / static_cast<double>(n));
  return 0;
}

// ---- the benchmark's folders and options ----------------------------------

// The folders under the temporary folder and the programs copied into them:
// the worker (a copy of this program), the controller, the launcher and the
// no-op program of the floors.
struct Folders {
  std::string bin, root, worker, ctl, launcher;
};

Folders PrepareFolders() {
  Folders f;
  f.bin = FolderOf(ModulePath());
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  f.root = std::string(temp) + "pw-bench-run-" + std::to_string(GetCurrentProcessId());
  f.worker = f.root + "\\worker";
  f.ctl = f.root + "\\ctl";
  f.launcher = f.root + "\\agent";
  for (const std::string& folder : {f.root, f.worker, f.ctl, f.launcher}) CreateDirectoryA(folder.c_str(), nullptr);
  auto copy = [&](const std::string& from, const std::string& to) { CopyFileA(from.c_str(), to.c_str(), FALSE); };
  for (const char* dll : {"KAVO32.dll", "ZORTAPI.dll"}) {
    copy(f.bin + "\\" + dll, f.worker + "\\" + dll);
    copy(f.bin + "\\" + dll, f.ctl + "\\" + dll);
  }
  copy(ModulePath(), f.worker + "\\bench_run.exe");
  copy(f.bin + "\\patchwarden.exe", f.ctl + "\\patchwarden.exe");
  copy(f.bin + "\\record_launcher.exe", f.launcher + "\\kitrun.exe");
  copy(f.bin + "\\noop_launcher.exe", f.root + "\\noop.exe");
  for (const char* dll : {"KAVO32.dll", "ZORTAPI.dll"}) copy(f.bin + "\\" + dll, f.launcher + "\\" + dll);
  return f;
}

// The benchmark's folders (the files first, then the folders), with the kit
// folders of `runs` whole runs.
void RemoveFolders(const Folders& f, size_t runs) {
  std::vector<std::string> folders = {f.worker, f.ctl, f.launcher};
  for (size_t k = 0; k < runs; ++k) folders.push_back(f.root + "\\kits" + std::to_string(k));
  for (const std::string& folder : folders) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
          DeleteFileA((folder + "\\" + fd.cFileName).c_str());
      } while (FindNextFileA(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryA(folder.c_str());
  }
  for (const char* file : {"store.xml", "noop.exe", "kavoalerts.log", "kavoagent.log"})
    DeleteFileA((f.root + "\\" + file).c_str());
  RemoveDirectoryA(f.root.c_str());
}

// Rounds and sizes of the whole runs: bench_run [rounds] [size ...].
struct Options {
  int rounds = 5;
  std::vector<int> sizes;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  o.rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (o.rounds < 5) o.rounds = 5;
  for (int i = 2; i < argc; ++i)
    if (std::atoi(argv[i]) > 0) o.sizes.push_back(std::atoi(argv[i]));
  if (o.sizes.empty()) o.sizes = {20, 400};
  return o;
}

// One product per run, so that every run starts with nothing installed (the
// first round of the smallest size is a warm-up).
std::vector<std::string> RunOids(const Options& o) {
  std::vector<std::string> oids;
  for (int k = 0; k < (o.rounds + 1) * static_cast<int>(o.sizes.size() + 1); ++k)
    oids.push_back("1.3.6.1.4.1.7193.30." + std::to_string(100 + k));
  return oids;
}

// ---- the agent ---------------------------------------------------------------

// kavoagent on a pipe of its own over the benchmark's store; KAVO_PIPE of this
// process, and so of every program it starts, points at it.
class AgentProcess {
 public:
  explicit AgentProcess(const Folders& f)
      : root_(f.root), kavo_(Quote(f.bin + "\\kavoagent.exe")), pipe_("pwbench-" + std::to_string(GetCurrentProcessId())) {}
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool Start(const std::vector<std::string>& runOids) {
    SetEnvironmentVariableA("KAVO_PIPE", pipe_.c_str());
    // The agent obeys a stop only with the token it was started with; /Stop takes it from this environment.
    if (!GetEnvironmentVariableA("KAVO_STOP_TOKEN", nullptr, 0))
      SetEnvironmentVariableA("KAVO_STOP_TOKEN", ("pw-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                  std::to_string(GetTickCount()) + "-" + std::to_string(rand()))
                                                     .c_str());
    WriteText(root_ + "\\store.xml", Store(100, runOids));
    STARTUPINFOA si{};
    si.cb = sizeof si;
    std::string cmd = kavo_ + " " + Quote("/Store:" + root_ + "\\store.xml") + " /Pipe:" + pipe_ + " " +
                      Quote("/Log:" + root_ + "\\kavoagent.log");
    std::vector<char> buf(cmd.begin(), cmd.end());
    buf.push_back('\0');
    return CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                          &process_) != FALSE;
  }
  // Asks the agent for a value until it answers, for up to 10 s.
  bool WaitUntilReady() const {
    for (int i = 0; i < 100; ++i) {
      std::string out;
      if (Run(kavo_ + " /Pipe:" + pipe_ + " /Get:1.3.6.1.4.1.7193.11.2.1", &out) == 0) return true;
      Sleep(100);
    }
    return false;
  }
  void Stop() {
    Run(kavo_ + " /Pipe:" + pipe_ + " /Stop");
    if (WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 1);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
  }

 private:
  std::string root_, kavo_, pipe_;
  PROCESS_INFORMATION process_{};
};

// ---- 1. selection against its detection floor ----------------------------------

// Runs the worker over descriptions of 10 and 100 installed hotfixes.
bool MeasureSelection(const Folders& f, const SavedKey& session) {
  std::printf("FindNextHotFixToInstall, all hotfixes installed (first pass and final check):\n");
  bool ok = true;
  for (int count : {10, 100}) {
    WriteText(f.worker + "\\hotfix.xml", Description(count, kInstalledOid, f.root, "BENCH-" + std::to_string(count)));
    session.Clear();
    int reps = count == 10 ? 5 : 2;
    if (Run(Quote(f.worker + "\\bench_run.exe") + " --worker " + std::to_string(reps)) != 0) ok = false;
  }
  return ok;
}

// ---- 2. and 3. whole runs, their floor and the peer ------------------------------

// The figures of one size over the rounds.
struct Figures {
  std::vector<double> run, floor, perHotfix, pair, own, launchers, msi;
  int steps = 0;
  size_t traceLines = 0, traceBytes = 0;  // what the last run wrote to the trace file
  std::vector<StepTrace> lastSteps;
  double plainStart = 0, launcherStart = 0;
};

// The controller's steps and launcher runs as kroagent's output lists them.
struct RunSteps {
  int steps = 0, installs = 0, installed = 0;
};

RunSteps CountSteps(const std::string& output) {
  RunSteps r;
  size_t pos = 0;
  while ((pos = output.find("step ", pos)) != std::string::npos) {
    size_t eol = output.find('\n', pos);
    std::string line = output.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    ++r.steps;
    if (line.find(": Install ") != std::string::npos) {
      ++r.installs;
      r.installed += line.find("exit 0x00000000") != std::string::npos;
    }
    pos += 5;
  }
  return r;
}

// The three measurements of a round: a whole run, its floor and the peer.
class WholeRuns {
 public:
  WholeRuns(const Folders& f, const std::vector<std::string>& runOids, const SavedKey& session)
      : f_(f), runOids_(runOids), session_(session), trace_(TraceFilePath()) {}

  bool PeerPresent() const { return peer_; }
  const std::string& PeerMsi() const { return peerMsi_; }

  // One whole run of `count` hotfixes; false when it does not end in success.
  bool Whole(int count, Figures& fig, bool keep, bool verified = false) {
    const std::string kits = f_.root + "\\kits" + std::to_string(runIndex_);
    const std::string& oid = runOids_[static_cast<size_t>(runIndex_)];
    CreateDirectoryA(kits.c_str(), nullptr);
    for (int i = 0; i < count; ++i) WriteText(kits + "\\" + HotfixId(i) + ".kit", oid + "\n" + HotfixId(i));
    WriteText(f_.ctl + "\\hotfix.xml", Description(count, oid, kits, "BENCH-" + std::to_string(runIndex_), verified));
    ++runIndex_;
    session_.Clear();
    trace_.Empty();
    std::string output;
    const double t0 = Seconds();
    const DWORD code = Run(Quote(f_.bin + "\\kroagent.exe") + " " + Quote("/Controller:" + f_.ctl + "\\patchwarden.exe") +
                               " /MaxRounds:" + std::to_string(count + 2),
                           &output);
    const double ms = 1000 * (Seconds() - t0);
    const RunSteps counted = CountSteps(output);
    // A successful run: every hotfix installed and the run ended with the
    // multi-fix fully processed (kroagent exits 0 only then).
    if (code != 0 || counted.installs != count || counted.installed != count) {
      std::printf("run of %d hotfixes did not succeed (kroagent 0x%08lX, %d of %d installed):\n%s", count,
                  static_cast<unsigned long>(code), counted.installed, count, output.c_str());
      return false;
    }
    if (keep) Keep(fig, counted.steps, ms / count, ms);
    return true;
  }

  // The process starts a run of fig.steps steps and `count` hotfixes must
  // make, each a no-op: the steps and kroagent as kroagent starts a step,
  // the launcher runs with the launcher's flags.
  void Floor(int count, Figures& fig) const {
    const DWORD kLauncherFlags = CREATE_NO_WINDOW | BELOW_NORMAL_PRIORITY_CLASS;
    const std::string noop = Quote(f_.root + "\\noop.exe");
    const double t0 = Seconds();
    for (int i = 0; i < fig.steps + 1; ++i) Run(noop);
    const double t1 = Seconds();
    for (int i = 0; i < 2 * count; ++i) Run(noop, nullptr, kLauncherFlags);
    const double t2 = Seconds();
    fig.floor.push_back(1000 * (t2 - t0));
    fig.plainStart = 1000 * (t1 - t0) / (fig.steps + 1);
    fig.launcherStart = 1000 * (t2 - t1) / (2 * count);
  }

  // One msiexec /i of the peer package, and its removal.
  bool Peer(Figures& fig) const {
    if (!peer_) return true;
    const double t0 = Seconds();
    const DWORD code = Run("msiexec.exe /i " + Quote(peerMsi_) + " /qn");
    const double ms = 1000 * (Seconds() - t0);
    Run("msiexec.exe /x " + Quote(peerMsi_) + " /qn");
    if (code != 0) {
      std::printf("msiexec /i answered %lu\n", static_cast<unsigned long>(code));
      return false;
    }
    fig.msi.push_back(ms);
    return true;
  }

 private:
  // The run's figures, with where its time went from the trace lines.
  void Keep(Figures& fig, int steps, double perHotfix, double ms) const {
    const std::string traced = trace_.Read();
    const std::vector<StepTrace> parsed = ParseSteps(traced);
    fig.traceBytes = traced.size();
    fig.traceLines = static_cast<size_t>(std::count(traced.begin(), traced.end(), '\n'));
    const PairCost pair = PairsOf(parsed);
    fig.steps = steps;
    fig.run.push_back(ms);
    fig.perHotfix.push_back(perHotfix);
    fig.pair.push_back(pair.pairMs);
    fig.launchers.push_back(pair.launcherMs);
    fig.own.push_back(pair.pairMs - pair.launcherMs);
    fig.lastSteps = parsed;
  }

  const Folders& f_;
  const std::vector<std::string>& runOids_;
  const SavedKey& session_;
  const std::string peerMsi_ = f_.bin + "\\peer.msi";
  const bool peer_ = GetFileAttributesA(peerMsi_.c_str()) != INVALID_FILE_ATTRIBUTES;
  SavedTrace trace_;
  int runIndex_ = 0;
};

// The warm-up, then the rounds; in each, every size's run, floor and peer,
// taking turns in which comes first. False when a run or the peer failed.
bool MeasureRounds(WholeRuns& runs, const Options& o, std::map<int, Figures>& figures, Figures& verified) {
  Figures warmUp;
  bool ok = runs.Whole(o.sizes.front(), warmUp, false) && runs.Peer(warmUp);
  for (int round = 0; ok && round < o.rounds; ++round) {
    for (int count : o.sizes) {
      Figures& f = figures[count];
      if (f.steps == 0 || round % 2 == 0) {
        ok = runs.Whole(count, f, true) && runs.Peer(f);
        if (ok) runs.Floor(count, f);
        if (ok && count == o.sizes.front()) ok = runs.Whole(count, verified, true, true);
      } else {
        if (count == o.sizes.front()) ok = runs.Whole(count, verified, true, true);
        runs.Floor(count, f);
        ok = ok && runs.Peer(f) && runs.Whole(count, f, true);
      }
      if (!ok) break;
    }
  }
  return ok;
}

// One size's figures against its floor, the smallest size (`base`, its cost
// per hotfix in each round) and the peer.
void PrintSize(int count, const Figures& f, int smallest, const std::vector<double>& base, bool peer) {
  std::vector<double> ratio, peerOwn, peerPair;
  for (size_t r = 0; r < f.run.size(); ++r) {
    ratio.push_back(f.run[r] / f.floor[r]);
    if (r < f.msi.size()) {
      peerOwn.push_back(f.own[r] / f.msi[r]);
      peerPair.push_back(f.pair[r] / f.msi[r]);
    }
  }
  std::printf("  %d hotfixes, %d controller steps, %d launcher runs:\n", count, f.steps, 2 * count);
  std::printf("    whole run %9.1f / %9.1f ms; floor (%d no-op starts) %9.1f / %9.1f ms\n", Median(f.run),
              Minimum(f.run), f.steps + 1 + 2 * count, Median(f.floor), Minimum(f.floor));
  const bool runMet = Median(ratio) <= 1.5 && Minimum(ratio) <= 1.5;
  std::printf("    run / floor              %6.2f / %6.2f   (target <= 1.5) %s\n", Median(ratio), Minimum(ratio),
              runMet ? "ok" : "OVER TARGET");
  std::printf("    per hotfix               %6.1f / %6.1f ms", Median(f.perHotfix), Minimum(f.perHotfix));
  if (count != smallest) {
    // Each round's run against the smaller run of the same round, as the
    // floor is: both met the machine in the same state.
    std::vector<double> growth;
    for (size_t r = 0; r < f.perHotfix.size() && r < base.size(); ++r) growth.push_back(f.perHotfix[r] / base[r]);
    const double m = Median(growth), n = Minimum(growth);
    std::printf(", against %d hotfixes in the same round %.2f / %.2f (target <= 1.2) %s", smallest, m, n,
                m <= 1.2 && n <= 1.2 ? "ok" : "OVER TARGET");
  }
  std::printf("\n");
  std::printf("    one FindNextHotFixToInstall + Install pair %6.1f / %6.1f ms, its two launcher runs "
              "%6.1f / %6.1f ms,\n    the controller's own share %6.1f / %6.1f ms\n",
              Median(f.pair), Minimum(f.pair), Median(f.launchers), Minimum(f.launchers), Median(f.own),
              Minimum(f.own));
  if (peer) {
    const bool peerMet = Median(peerOwn) <= 1.0 && Minimum(peerOwn) <= 1.0;
    std::printf("    msiexec /i of a one-file MSI %6.1f / %6.1f ms: own share / msiexec %5.2f / %5.2f "
                "(target <= 1.0) %s; whole pair / msiexec %5.2f / %5.2f\n",
                Median(f.msi), Minimum(f.msi), Median(peerOwn), Minimum(peerOwn), peerMet ? "ok" : "OVER TARGET",
                Median(peerPair), Minimum(peerPair));
  }
  std::printf("    the run wrote %zu trace lines, %zu bytes (less if the file was cut meanwhile)\n", f.traceLines,
              f.traceBytes);
  PrintAnatomy(f.lastSteps, f.plainStart, f.launcherStart);
}

// The smallest size's run with every archive checked against its sha256 Hash,
// against the run without in the same round.
void PrintVerified(int count, const Figures& plain, const Figures& verified) {
  std::vector<double> cost, extra;
  for (size_t r = 0; r < plain.run.size() && r < verified.run.size(); ++r) {
    cost.push_back(verified.run[r] / plain.run[r]);
    extra.push_back((verified.run[r] - plain.run[r]) / count);
  }
  std::printf("    with sha256 hashes: whole run %9.1f / %9.1f ms; against the run without in the "
              "same round %5.3f / %5.3f, %+.2f / %+.2f ms per hotfix\n",
              Median(verified.run), Minimum(verified.run), Median(cost), Minimum(cost), Median(extra),
              Minimum(extra));
}

// Whole runs of every size, in interleaved rounds, and their figures. False
// when the peer is missing or a run or the peer failed.
bool MeasureWholeRuns(const Folders& f, const Options& o, const std::vector<std::string>& runOids,
                      const SavedKey& session) {
  WholeRuns runs(f, runOids, session);
  bool ok = runs.PeerPresent();
  if (!ok) std::printf("no %s (scripts/bench.sh builds it): the peer is not measured\n", runs.PeerMsi().c_str());
  std::printf("\nwhole successful runs, %d interleaved rounds (median / minimum):\n", o.rounds);
  std::map<int, Figures> figures;
  Figures verified;
  if (!MeasureRounds(runs, o, figures, verified)) return false;
  for (int count : o.sizes) {
    PrintSize(count, figures[count], o.sizes.front(), figures[o.sizes.front()].perHotfix, runs.PeerPresent());
    if (count == o.sizes.front()) PrintVerified(count, figures[count], verified);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--worker") return Worker(std::atoi(argv[2]));

  const Folders folders = PrepareFolders();
  const Options options = ParseOptions(argc, argv);
  const std::vector<std::string> runOids = RunOids(options);
  SavedKey session(kSessionKey);
  SavedKey agentKey(kAgentKey);
  session.Clear();
  agentKey.Clear();
  agentKey.SetString("InstallationDirectory", folders.launcher);

  AgentProcess agent(folders);
  if (!agent.Start(runOids)) {
    std::printf("cannot start kavoagent\n");
    return 1;
  }
  int status = 0;
  if (!agent.WaitUntilReady()) {
    std::printf("kavoagent does not answer\n");
    status = 1;
  }
  if (status == 0 && !MeasureSelection(folders, session)) status = 1;
  if (status == 0 && !MeasureWholeRuns(folders, options, runOids, session)) status = 1;
  agent.Stop();
  RemoveFolders(folders, runOids.size());
  return status;
}
