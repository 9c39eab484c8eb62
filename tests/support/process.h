// Starting Windows programs from tests: full 32-bit exit codes and what they print.
#pragma once
#include <windows.h>
#include <string>

namespace testsupport {

struct ProcessResult {
  bool started = false;      // CreateProcess succeeded
  bool timedOut = false;     // the child was still running at the limit (and was killed)
  DWORD exitCode = 0;        // GetExitCodeProcess, all 32 bits
  std::string output;        // stdout and stderr, interleaved as written
};

struct RunOptions {
  std::string applicationName;   // lpApplicationName, empty for none
  std::string currentDirectory;  // empty: the test's own
  DWORD timeoutMs = 60000;
  bool utf8 = false;             // the command line is UTF-8: started with CreateProcessW
};

// Runs `commandLine` (as CreateProcess receives it) to its end.
ProcessResult RunProcess(const std::string& commandLine, const RunOptions& options = {});

// A child started without waiting; Wait() collects it like RunProcess does.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  bool Start(const std::string& commandLine, const RunOptions& options = {});
  ProcessResult Wait(DWORD timeoutMs = 60000);
  DWORD Pid() const { return pid_; }
  HANDLE Handle() const { return process_; }
  void Kill();

 private:
  void Drain(DWORD waitMs);
  HANDLE process_ = nullptr;
  HANDLE readPipe_ = nullptr;
  DWORD pid_ = 0;
  std::string output_;
};

}  // namespace testsupport
