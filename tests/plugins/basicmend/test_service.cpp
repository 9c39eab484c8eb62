/*
 * Registers and drives real Windows services running testservice.exe, gives a test its own
 * temporary folder, binds the plug-in's exports and reads back its logs. A TestService keeps no
 * handle open: its operations reopen the service by name, and Start and Stop send their request
 * and then poll State through WaitForState until the wanted state or the time limit. The mark file
 * named on the service's command line carries its events back to Marks. Log checks run from
 * ReadCrLfLines through SplitStamp to ServiceLogTexts, which turns failures into text that a
 * comparison will show.
 */
#include "test_service.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace bmtest {
namespace {

// Owns one service-manager or service handle, possibly null, and closes it at scope end. Copying
// is deleted because two owners would close the same handle twice; Manager can still return one by
// value, since C++17 builds the result in place.
class Sc {
 public:
  explicit Sc(SC_HANDLE h) : h_(h) {}
  ~Sc() {
    if (h_) CloseServiceHandle(h_);
  }
  Sc(const Sc&) = delete;
  Sc& operator=(const Sc&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Full access normally needs an elevated process. Without it the handle is null and the
// constructor leaves registered_ false instead of throwing.
Sc Manager() { return Sc(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)); }

// The extended query is used because it also reports the process id, which the destructor needs to
// end a service that ignores its stop.
bool QueryProcess(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status),
                              sizeof(*status), &needed) != 0;
}

}  // namespace

TestService::TestService(const std::string& tag, const std::string& options)
    : dir_(std::make_unique<testsupport::ScratchDir>("bmsvc")) {
  // The process id keeps test programs running side by side from claiming the same service name,
  // for example "pwbm-slow-4321". Both name_ and markFile_ must be set before CommandLine is
  // called, as it builds on them.
  name_ = "pwbm-" + tag + "-" + std::to_string(GetCurrentProcessId());
  markFile_ = dir_->File("marks.txt");
  Sc manager = Manager();
  if (!manager) return;
  std::string command = CommandLine(options);
  Sc service(CreateServiceA(manager.get(), name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                            command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  registered_ = static_cast<bool>(service);
}

// Stops, then kills if needed, then deletes: Windows removes a service's registration only once it
// has stopped and its handles are closed. dir_ is destroyed after this body, so the mark file's
// folder outlives the process.
TestService::~TestService() {
  if (!registered_) return;
  Sc manager = Manager();
  Sc service(OpenServiceA(manager.get(), name_.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return;
  SERVICE_STATUS_PROCESS status{};
  if (QueryProcess(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
    SERVICE_STATUS plain{};
    ControlService(service.get(), SERVICE_CONTROL_STOP, &plain);
    // With "--stop-wait 120000" the service is still stopping after 3 seconds, so it is killed.
    // The second query fetches the current process id, which is 0 if the service has stopped
    // meanwhile.
    if (!WaitForState(SERVICE_STOPPED, 3000) && QueryProcess(service.get(), &status) && status.dwProcessId) {
      // A service that will not stop: end its process (started for this test).
      if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status.dwProcessId)) {
        TerminateProcess(process, 1);
        // Termination is asynchronous, so the process is given up to 5 seconds to be really gone.
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
      }
    }
  }
  DeleteService(service.get());
}

std::string TestService::CommandLine(const std::string& options) const {
  std::string command = testsupport::Quote(testsupport::BinPath("testservice.exe")) + " " + name_ + " --mark " +
                        testsupport::Quote(markFile_);
  if (!options.empty()) command += " " + options;
  return command;
}

// False covers both a refused start and a service not seen running within waitMs. One that runs
// and stops again between two polls is not noticed either.
bool TestService::Start(DWORD waitMs) {
  Sc manager = Manager();
  Sc service(OpenServiceA(manager.get(), name_.c_str(), SERVICE_ALL_ACCESS));
  if (!service || !StartServiceA(service.get(), 0, nullptr)) return false;
  return WaitForState(SERVICE_RUNNING, waitMs);
}

// A service that is not running refuses the control, so stopping it twice gives false the second
// time.
bool TestService::Stop(DWORD waitMs) {
  Sc manager = Manager();
  Sc service(OpenServiceA(manager.get(), name_.c_str(), SERVICE_ALL_ACCESS));
  SERVICE_STATUS status{};
  if (!service || !ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) return false;
  return WaitForState(SERVICE_STOPPED, waitMs);
}

// Windows numbers service states from 1, so 0 cannot be mistaken for a real state.
DWORD TestService::State() const {
  Sc manager = Manager();
  Sc service(OpenServiceA(manager.get(), name_.c_str(), SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  if (!service || !QueryServiceStatus(service.get(), &status)) return 0;
  return status.dwCurrentState;
}

// Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32 ms.
// The state is tested before the time, so a waitMs of 0 still makes one check.
bool TestService::WaitForState(DWORD state, DWORD waitMs) const {
  DWORD begin = GetTickCount();
  for (;;) {
    if (State() == state) return true;
    if (GetTickCount() - begin >= waitMs) return false;
    Sleep(20);
  }
}

// The new options replace the earlier ones completely; name and mark file stay the same, so marks
// of earlier runs remain readable.
bool TestService::Reconfigure(const std::string& options) {
  Sc manager = Manager();
  Sc service(OpenServiceA(manager.get(), name_.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return false;
  std::string command = CommandLine(options);
  return ChangeServiceConfigA(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0;
}

bool TestService::Disable() {
  Sc manager = Manager();
  Sc service(OpenServiceA(manager.get(), name_.c_str(), SERVICE_ALL_ACCESS));
  return service && ChangeServiceConfigA(service.get(), SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0;
}

bool TestService::Remove() {
  Sc manager = Manager();
  Sc service(OpenServiceA(manager.get(), name_.c_str(), SERVICE_ALL_ACCESS));
  if (!service || !DeleteService(service.get())) return false;
  // The destructor now does nothing, so a service still running must be stopped before this call.
  registered_ = false;
  return true;
}

std::vector<Mark> TestService::Marks() const {
  std::vector<Mark> marks;
  std::string bytes;
  // A mark file that cannot be read, as before the first start, gives an empty list. Parsing ends
  // at the first entry that lacks a numeric time.
  if (!testsupport::ReadFileBytes(markFile_, &bytes)) return marks;
  std::istringstream in(bytes);
  std::string event;
  uint64_t time = 0;
  while (in >> event >> time) marks.push_back({event, time});
  return marks;
}

std::vector<Mark> TestService::Marks(const std::string& event) const {
  std::vector<Mark> all = Marks(), some;
  for (const Mark& m : all)
    if (m.event == event) some.push_back(m);
  return some;
}

PrivateTempFolder::PrivateTempFolder() : dir_("bmtmp") {
  // An environment value has at most 32767 characters, so this buffer holds any of them with its
  // terminator. A length of 0 counts as not set, and the destructor then removes the variable.
  char buffer[32768];
  DWORD n = GetEnvironmentVariableA("TMP", buffer, sizeof(buffer));
  hadTmp_ = n > 0 && n < sizeof(buffer);
  if (hadTmp_) oldTmp_.assign(buffer, n);
  n = GetEnvironmentVariableA("TEMP", buffer, sizeof(buffer));
  hadTemp_ = n > 0 && n < sizeof(buffer);
  if (hadTemp_) oldTemp_.assign(buffer, n);
  SetEnvironmentVariableA("TMP", dir_.Path().c_str());
  SetEnvironmentVariableA("TEMP", dir_.Path().c_str());
}

// A null value deletes the variable. The body runs before dir_ is destroyed, so the environment
// stops naming the folder before it goes.
PrivateTempFolder::~PrivateTempFolder() {
  SetEnvironmentVariableA("TMP", hadTmp_ ? oldTmp_.c_str() : nullptr);
  SetEnvironmentVariableA("TEMP", hadTemp_ ? oldTemp_.c_str() : nullptr);
}

// A failed load or a missing export leaves the pointers concerned null, so a test checks Loaded()
// before calling through them.
Plugin::Plugin(const std::string& dll) {
  module_ = LoadLibraryA(testsupport::BinPath(dll).c_str());
  if (!module_) return;
  Initialize = reinterpret_cast<InitializeFn>(reinterpret_cast<void*>(Export("IU_Initialize")));
  PreUpdate = reinterpret_cast<PreUpdateFn>(reinterpret_cast<void*>(Export("IU_PreUpdate")));
  PostUpdate = reinterpret_cast<PostUpdateFn>(reinterpret_cast<void*>(Export("IU_PostUpdate")));
  GetLastErrorText = reinterpret_cast<GetLastErrorFn>(reinterpret_cast<void*>(Export("IU_GetLastError")));
}

Plugin::~Plugin() {
  if (module_) FreeLibrary(module_);
}

bool Plugin::Loaded() const { return module_ && Initialize && PreUpdate && PostUpdate && GetLastErrorText; }

FARPROC Plugin::Export(const char* name) const { return module_ ? GetProcAddress(module_, name) : nullptr; }

bool ReadCrLfLines(const std::string& path, std::vector<std::string>* lines) {
  lines->clear();
  std::string bytes;
  if (!testsupport::ReadFileBytes(path, &bytes)) return false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t lf = bytes.find('\n', pos);
    // Testing lf == pos first rejects a bare line feed at the start of a line and keeps lf - 1
    // from running below 0. For "ab\r\n", lf is 3, the line is the 2 bytes before the CR, and pos
    // moves on to 4. An empty file succeeds with no lines.
    if (lf == std::string::npos || lf == pos || bytes[lf - 1] != '\r') return false;
    std::string line = bytes.substr(pos, lf - 1 - pos);
    if (line.find('\r') != std::string::npos) return false;
    lines->push_back(line);
    pos = lf + 1;
  }
  return true;
}

bool SplitStamp(const std::string& line, std::string* text, long* ms) {
  static const std::regex stamp(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) )");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return false;
  // A stamp time of 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004. The whole
  // match, its trailing space included, is 24 characters and is cut from the text.
  if (ms)
    *ms = ((std::stol(m[4]) * 60 + std::stol(m[5])) * 60 + std::stol(m[6])) * 1000 + std::stol(m[7]);
  *text = line.substr(m.length(0));
  return true;
}

std::vector<std::string> ServiceLogTexts(const std::string& path, std::vector<long>* stampMs) {
  std::vector<std::string> lines, texts;
  if (!ReadCrLfLines(path, &lines)) return {"(unreadable or not CR LF: " + path + ")"};
  for (const std::string& line : lines) {
    std::string text;
    long ms = 0;
    // An unstamped line adds a text but no time, so the two lists share indexes only when all
    // lines are stamped. Compare the texts before using the times.
    if (!SplitStamp(line, &text, &ms)) {
      texts.push_back("(no stamp) " + line);
      continue;
    }
    texts.push_back(text);
    if (stampMs) stampMs->push_back(ms);
  }
  return texts;
}

std::string WriteIni(const testsupport::ScratchDir& dir, const std::string& content, const std::string& name) {
  std::string path = dir.File(name);
  std::string crlf;
  for (char c : content) {
    // Callers write plain "\n"; content that already had "\r\n" would end up with two carriage
    // returns.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  testsupport::WriteFileBytes(path, crlf);
  return path;
}

}  // namespace bmtest
