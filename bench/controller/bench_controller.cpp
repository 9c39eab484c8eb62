// One IfProlog step of patchwarden on an open session, against a program that
// does nothing, both started the way the update agent starts a step
// (CreateProcess, wait, exit code). Prints the medians and their ratio, and
// the ratio against a second no-op that binds the same system libraries.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr char kSessionKey[] = "SOFTWARE\\Varnok\\Zelmar\\HotFix";
constexpr int kRounds = 41;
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

}  // namespace

int main() {
  // A folder of our own: the controller beside its description, and the floor.
  char tmp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, tmp);
  const std::string dir = std::string(tmp) + "bench-controller-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  const std::string controller = dir + "\\patchwarden.exe";
  const std::string noop = dir + "\\noopstep.exe";
  const std::string noopImports = dir + "\\noopimports.exe";
  if (!CopyFileA((Folder() + "\\patchwarden.exe").c_str(), controller.c_str(), FALSE) ||
      !CopyFileA((Folder() + "\\noopstep.exe").c_str(), noop.c_str(), FALSE) ||
      !CopyFileA((Folder() + "\\noopimports.exe").c_str(), noopImports.c_str(), FALSE) ||
      !WriteText(dir + "\\hotfix.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n<hotfix>\r\n<content></content>\r\n"
                 "<Version>8.3.120</Version>\r\n<Id>bench</Id>\r\n</hotfix>\r\n</setup>\r\n")) {
    std::printf("cannot prepare %s\n", dir.c_str());
    return 1;
  }

  int status = 0;
  {
    SavedKey saved;
    DWORD code = 0;
    TimedRun("\"" + controller + "\" CreateSession", code);
    if (code != 0) {
      std::printf("CreateSession answered 0x%08lX, no open session to measure\n", static_cast<unsigned long>(code));
      status = 1;
    } else {
      // Warm both images up once, then alternate so that drifts hit both alike.
      TimedRun("\"" + noop + "\"", code);
      TimedRun("\"" + noopImports + "\"", code);
      TimedRun("\"" + controller + "\" IfProlog", code);
      std::vector<double> step, floor, libraries;
      for (int i = 0; i < kRounds && status == 0; ++i) {
        floor.push_back(TimedRun("\"" + noop + "\"", code));
        libraries.push_back(TimedRun("\"" + noopImports + "\"", code));
        step.push_back(TimedRun("\"" + controller + "\" IfProlog", code));
        if (code != 0) {
          std::printf("IfProlog answered 0x%08lX\n", static_cast<unsigned long>(code));
          status = 1;
        }
      }
      if (status == 0) {
        const double s = Median(step), f = Median(floor), l = Median(libraries);
        std::printf("no-op program start (floor):          %8.1f ms (median of %d)\n", f, kRounds);
        std::printf("no-op with patchwarden's libraries:   %8.1f ms\n", l);
        std::printf("IfProlog step:                        %8.1f ms\n", s);
        std::printf("ratio IfProlog / floor:               %8.2f (target <= %.1f) %s\n", s / f, kTarget,
                    s / f <= kTarget ? "ok" : "OVER TARGET");
        std::printf("ratio IfProlog / no-op with libraries:%8.2f\n", s / l);
      }
    }
  }
  DeleteFileA(controller.c_str());
  DeleteFileA(noop.c_str());
  DeleteFileA(noopImports.c_str());
  DeleteFileA((dir + "\\hotfix.xml").c_str());
  RemoveDirectoryA(dir.c_str());
  return status;
}
