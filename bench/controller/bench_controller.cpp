// One IfProlog step of patchwarden on an open session, against a program that
// does nothing, both started the way the update agent starts a step
// (CreateProcess, wait, exit code). Prints the medians and minima and their
// ratios, the ratio against a second no-op that imports the same system
// libraries, and where the step's time goes: stepstage.exe (same image and
// libraries) runs one part of the step at a time, and each part's cost is the
// median of its differences to its base, run by run within the same round.
// All programs are started in turn within each round, so that the load of the
// machine hits them alike.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/figures.h"

namespace {

constexpr char kSessionKey[] = "SOFTWARE\\Varnok\\Zelmar\\HotFix";
constexpr int kRounds = 41;
constexpr int kStageRounds = 31;
constexpr double kTarget = 1.3;

std::string Folder() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\'));
}

// Runs the command to its end; the elapsed milliseconds, or -1.
double TimedRun(const std::string& cmd, DWORD& exitCode) {
  std::vector<char> buffer(cmd.begin(), cmd.end());
  buffer.push_back('\0');
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  LARGE_INTEGER f, a, b;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&a);
  if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return -1;
  WaitForSingleObject(pi.hProcess, INFINITE);
  QueryPerformanceCounter(&b);
  GetExitCodeProcess(pi.hProcess, &exitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 1000.0 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

// The value at fraction q (0 to 1) of the sorted values.
double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// The session key's values, put back when the benchmark ends.
struct SavedKey {
  struct Value {
    std::string name;
    DWORD type;
    std::string data;
  };
  bool existed = false;
  std::vector<Value> values;

  SavedKey() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    existed = true;
    for (DWORD i = 0;; ++i) {
      char name[16384];
      DWORD nameLen = sizeof(name), type = 0;
      BYTE data[65536];
      DWORD dataLen = sizeof(data);
      if (RegEnumValueA(key, i, name, &nameLen, nullptr, &type, data, &dataLen) != ERROR_SUCCESS) break;
      values.push_back({std::string(name, nameLen), type, std::string(reinterpret_cast<char*>(data), dataLen)});
    }
    RegCloseKey(key);
  }
  ~SavedKey() {
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSessionKey);
    if (!existed) return;
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSessionKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return;
    for (const Value& v : values)
      RegSetValueExA(key, v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                     static_cast<DWORD>(v.data.size()));
    RegCloseKey(key);
  }
};

bool WriteText(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == text.size();
}


struct Timed {
  std::string label;
  std::string cmd;
  std::vector<double> ms;
};

// Runs every command once per round, in turn; false when one fails.
bool Measure(std::vector<Timed>& runs, int rounds) {
  DWORD code = 0;
  for (Timed& t : runs) TimedRun(t.cmd, code);  // warm-up
  for (int i = 0; i < rounds; ++i) {
    for (Timed& t : runs) {
      t.ms.push_back(TimedRun(t.cmd, code));
      if (code != 0) {
        std::printf("%s answered 0x%08lX\n", t.label.c_str(), static_cast<unsigned long>(code));
        return false;
      }
    }
  }
  return true;
}

// A description of `count` hotfixes, Index 0 to count - 1, with the version
// and id of the benchmark's own description (so that the session stays open).
std::string SelectionDescription(int count) {
  std::string content;
  std::string entries;
  for (int i = 0; i < count; ++i) {
    const std::string name = "HF" + std::to_string(i);
    content += (i ? ", " : "") + name;
    entries += "<" + name + "><Index>" + std::to_string(i) + "</Index><Id>BENCH-" + std::to_string(i) +
               "</Id><Hash>h</Hash><OID>1.3.6.1.4.1.7193.99.1</OID><VerMin>1.0</VerMin><VerMax>9.0</VerMax>"
               "<Reboot>0</Reboot><FilePath>c:\\bench\\kit</FilePath></" + name + ">\r\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n<hotfix>\r\n<content>" + content +
         "</content>\r\n<Version>8.3.120</Version>\r\n<Id>bench</Id>\r\n</hotfix>\r\n" + entries + "</setup>\r\n";
}

// The processed list "0, 1, ..., count - 1" as the session stores it.
bool StoreProcessedList(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? ", " : "") + std::to_string(i);
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSessionKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const bool ok = RegSetValueExA(key, "snl0", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

// FindNextHotFixToInstall over a multi-fix of N + 1 hotfixes whose first N
// are processed: the step looks each one up in the processed list and
// reaches the last, which no agent can be asked about (a detection problem,
// 11038, nothing stored but the same list), so every round repeats the same
// step. Sizes and the floor (a no-op start) run in turn within each round;
// the cost per processed hotfix of each size (step minus floor of the same
// round) is set against that of the size half as large, round by round.
int MeasureSelection(const std::string& dir, const std::string& floor) {
  const int sizes[] = {12500, 25000, 50000, 100000};
  constexpr int kSelectionRounds = 7;
  constexpr DWORD kNothingToInstall = 11038;
  std::vector<std::string> commands;
  for (int n : sizes) {
    const std::string folder = dir + "\\selection-" + std::to_string(n);
    CreateDirectoryA(folder.c_str(), nullptr);
    if (!CopyFileA((dir + "\\patchwarden.exe").c_str(), (folder + "\\patchwarden.exe").c_str(), FALSE) ||
        !WriteText(folder + "\\hotfix.xml", SelectionDescription(n + 1))) {
      std::printf("cannot prepare %s\n", folder.c_str());
      return 1;
    }
    commands.push_back("\"" + folder + "\\patchwarden.exe\" FindNextHotFixToInstall");
  }
  const size_t count = std::size(sizes);
  std::vector<std::vector<double>> ms(count);
  std::vector<double> floorMs;
  DWORD code = 0;
  int status = 0;
  for (int round = -1; round < kSelectionRounds && status == 0; ++round) {  // round -1: warm-up
    const double f = TimedRun(floor, code);
    for (size_t i = 0; i < count && status == 0; ++i) {
      if (!StoreProcessedList(sizes[i])) status = 1;
      const double t = TimedRun(commands[i], code);
      if (code != kNothingToInstall) {
        std::printf("FindNextHotFixToInstall of %d answered 0x%08lX\n", sizes[i], static_cast<unsigned long>(code));
        status = 1;
      }
      if (round >= 0) ms[i].push_back(t);
    }
    if (round >= 0) floorMs.push_back(f);
  }
  if (status == 0) {
    std::printf("\nFindNextHotFixToInstall with N processed hotfixes (%d interleaved rounds)\n", kSelectionRounds);
    std::printf("  %-8s %10s %10s %16s %26s\n", "N", "median", "minimum", "per hotfix (med)",
                "per-hotfix ratio to N/2: median, min");
    std::printf("  %-8s %7.1f ms %7.1f ms\n", "floor", Median(floorMs), Minimum(floorMs));
    for (size_t i = 0; i < count; ++i) {
      std::vector<double> perHotfix;
      for (size_t r = 0; r < ms[i].size(); ++r) perHotfix.push_back((ms[i][r] - floorMs[r]) / sizes[i]);
      std::printf("  %-8d %7.1f ms %7.1f ms %13.2f us", sizes[i], Median(ms[i]), Minimum(ms[i]),
                  1000.0 * Median(perHotfix));
      if (i > 0) {
        std::vector<double> ratios;
        for (size_t r = 0; r < ms[i].size(); ++r)
          ratios.push_back(((ms[i][r] - floorMs[r]) / sizes[i]) / ((ms[i - 1][r] - floorMs[r]) / sizes[i - 1]));
        const double minRatio = ((Minimum(ms[i]) - Minimum(floorMs)) / sizes[i]) /
                                ((Minimum(ms[i - 1]) - Minimum(floorMs)) / sizes[i - 1]);
        std::printf("   %6.2f   %6.2f  (target <= %.1f) %s", Median(ratios), minRatio, kTarget,
                    Median(ratios) <= kTarget && minRatio <= kTarget ? "ok" : "OVER TARGET");
      }
      std::printf("\n");
    }
  }
  for (int n : sizes) {
    const std::string folder = dir + "\\selection-" + std::to_string(n);
    DeleteFileA((folder + "\\patchwarden.exe").c_str());
    DeleteFileA((folder + "\\hotfix.xml").c_str());
    RemoveDirectoryA(folder.c_str());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool stages = true;
  bool selection = true;
  bool step = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "/NoStages") stages = false;
    if (a == "/NoSelection") selection = false;
    if (a == "/SelectionOnly") stages = step = false;
  }
  // A folder of our own: the controller beside its description, and the floor.
  char tmp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, tmp);
  const std::string dir = std::string(tmp) + "bench-controller-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  const char* const programs[] = {"patchwarden.exe", "noopstep.exe", "noopimports.exe", "stepstage.exe"};
  bool prepared = true;
  for (const char* name : programs)
    prepared = prepared && CopyFileA((Folder() + "\\" + name).c_str(), (dir + "\\" + name).c_str(), FALSE);
  prepared = prepared &&
             WriteText(dir + "\\hotfix.xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n<hotfix>\r\n<content></content>\r\n"
                       "<Version>8.3.120</Version>\r\n<Id>bench</Id>\r\n</hotfix>\r\n</setup>\r\n");
  if (!prepared) {
    std::printf("cannot prepare %s\n", dir.c_str());
    return 1;
  }
  const auto in = [&](const char* name) { return "\"" + dir + "\\" + name + "\""; };

  int status = 0;
  if (step) {
    SavedKey saved;
    DWORD code = 0;
    TimedRun(in("patchwarden.exe") + " CreateSession", code);
    if (code != 0) {
      std::printf("CreateSession answered 0x%08lX, no open session to measure\n", static_cast<unsigned long>(code));
      status = 1;
    } else {
      std::vector<Timed> runs = {{"floor", in("noopstep.exe"), {}},
                                 {"libraries", in("noopimports.exe"), {}},
                                 {"step", in("patchwarden.exe") + " IfProlog", {}}};
      if (!Measure(runs, kRounds)) {
        status = 1;
      } else {
        const double f = Median(runs[0].ms), l = Median(runs[1].ms), st = Median(runs[2].ms);
        const double fm = Minimum(runs[0].ms), lm = Minimum(runs[1].ms), sm = Minimum(runs[2].ms);
        std::printf("%d interleaved rounds                  %8s %9s\n", kRounds, "median", "minimum");
        std::printf("no-op program start (floor):          %6.1f ms %6.1f ms\n", f, fm);
        std::printf("no-op importing advapi32 as well:     %6.1f ms %6.1f ms\n", l, lm);
        std::printf("IfProlog step:                        %6.1f ms %6.1f ms\n", st, sm);
        const bool met = st / f <= kTarget && sm / fm <= kTarget;
        std::printf("ratio IfProlog / floor:               %6.2f    %6.2f    (target <= %.1f) %s\n", st / f,
                    sm / fm, kTarget, met ? "ok" : "OVER TARGET");
        std::printf("ratio IfProlog / no-op with libraries:%6.2f    %6.2f\n", st / l, sm / lm);
      }
    }

    if (status == 0 && stages) {
      // Each part alone on the bare image (the parts that need the log path
      // start the log first, as every step does).
      const std::string stage = in("stepstage.exe");
      std::vector<Timed> parts = {
          {"floor (no-op)", in("noopstep.exe"), {}},
          {"bare image (our code, nothing run)", stage, {}},
          {"LogStartRun", stage + " log", {}},
          {"(bare image + shell32 Windows folder)", stage + " shell32", {}},
          {"(bare image + kernel32 Windows folder)", stage + " windir", {}},
          {"+ 10 message lines", stage + " log lines", {}},
          {"+ description debug level", stage + " log desc", {}},
          {"+ description version and id", stage + " log descid", {}},
          {"+ session registry reads", stage + " log reg", {}},
          {"+ session mutex", stage + " log mutex", {}},
          {"+ parent", stage + " log parent", {}},
          {"+ parent + creation time", stage + " log ptime", {}},
          {"+ parent + module path", stage + " log ppath", {}},
          {"+ parent (process snapshot, as on XP)", stage + " log snapshots parent", {}},
          {"+ parent + module path (snapshots, as on XP)", stage + " log snapshots ppath", {}},
          {"+ whole session opening", stage + " log session", {}},
          {"+ session opening and IfProlog", stage + " log ifprolog", {}},
          {"IfProlog step (patchwarden)", in("patchwarden.exe") + " IfProlog", {}},
      };
      if (!Measure(parts, kStageRounds)) {
        status = 1;
      } else {
        // A part's cost is the median of its differences to its base, run by
        // run within the same round; a part whose cost lies within the spread
        // of those differences (half their interquartile range) costs nothing
        // that this machine can tell from noise.
        std::printf("\nwhere a step's time goes (%d rounds, interleaved):\n", kStageRounds);
        std::printf("  %-44s %9s %9s  %s\n", "", "median", "minimum", "cost (median of differences, +- spread)");
        for (size_t i = 0; i < parts.size(); ++i) {
          const size_t base = i <= 1 ? 0 : i <= 4 ? 1 : 2;
          std::vector<double> differences;
          for (size_t r = 0; r < parts[i].ms.size(); ++r) differences.push_back(parts[i].ms[r] - parts[base].ms[r]);
          const double cost = Median(differences);
          const double spread = (Quantile(differences, 0.75) - Quantile(differences, 0.25)) / 2;
          const char* over = i == 0 ? "" : base == 0 ? "over floor" : base == 1 ? "over bare image" : "over LogStartRun";
          std::printf("  %-44s %6.1f ms %6.1f ms  ", parts[i].label.c_str(), Median(parts[i].ms), Minimum(parts[i].ms));
          if (i == 0)
            std::printf("\n");
          else if (cost <= spread)
            std::printf("within noise (%+.1f +- %.1f ms) %s\n", cost, spread, over);
          else
            std::printf("%6.1f +- %.1f ms %s\n", cost, spread, over);
        }
      }
    }
  }
  if (status == 0 && selection) {
    SavedKey saved;
    DWORD code = 0;
    TimedRun(in("patchwarden.exe") + " CreateSession", code);
    status = code == 0 ? MeasureSelection(dir, in("noopstep.exe")) : 1;
  }
  for (const char* name : programs) DeleteFileA((dir + "\\" + name).c_str());
  DeleteFileA((dir + "\\hotfix.xml").c_str());
  RemoveDirectoryA(dir.c_str());
  return status;
}
