#include "process.h"

#include <utility>
#include <vector>

namespace testsupport {

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    process_ = std::exchange(other.process_, nullptr);
    readPipe_ = std::exchange(other.readPipe_, nullptr);
    pid_ = std::exchange(other.pid_, 0);
    output_ = std::move(other.output_);
  }
  return *this;
}

Child::~Child() {
  if (process_) CloseHandle(process_);
  if (readPipe_) CloseHandle(readPipe_);
  process_ = nullptr;
  readPipe_ = nullptr;
}

bool Child::Start(const std::string& commandLine, const RunOptions& options) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE writePipe = nullptr;
  if (!CreatePipe(&readPipe_, &writePipe, &sa, 1 << 16)) return false;
  SetHandleInformation(readPipe_, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writePipe;
  si.hStdError = writePipe;
  PROCESS_INFORMATION pi{};
  BOOL ok;
  if (options.utf8) {
    // A command line that the ANSI code page may not hold, handed over whole.
    auto wide = [](const std::string& text) {
      std::wstring out(text.size() + 1, L'\0');
      int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                  static_cast<int>(out.size()));
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return out;
    };
    std::wstring cmd = wide(commandLine), application = wide(options.applicationName),
                 directory = wide(options.currentDirectory);
    STARTUPINFOW siw{};
    siw.cb = sizeof(siw);
    siw.dwFlags = si.dwFlags;
    siw.hStdInput = si.hStdInput;
    siw.hStdOutput = si.hStdOutput;
    siw.hStdError = si.hStdError;
    ok = CreateProcessW(application.empty() ? nullptr : application.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, directory.empty() ? nullptr : directory.c_str(), &siw, &pi);
  } else {
    std::vector<char> cmd(commandLine.begin(), commandLine.end());
    cmd.push_back('\0');
    ok = CreateProcessA(options.applicationName.empty() ? nullptr : options.applicationName.c_str(), cmd.data(),
                        nullptr, nullptr, TRUE, 0, nullptr,
                        options.currentDirectory.empty() ? nullptr : options.currentDirectory.c_str(), &si, &pi);
  }
  CloseHandle(writePipe);
  if (!ok) {
    CloseHandle(readPipe_);
    readPipe_ = nullptr;
    return false;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = pi.dwProcessId;
  return true;
}

// Reads what is in the pipe without blocking on it: a grandchild that inherited
// the write end may outlive the child and keep the pipe open.
void Child::Drain(DWORD waitMs) {
  char buffer[4096];
  for (;;) {
    DWORD avail = 0;
    // Peeking fails once the pipe is empty and all write ends are closed, which ends the drain.
    if (!PeekNamedPipe(readPipe_, nullptr, 0, nullptr, &avail, nullptr)) return;
    if (avail == 0) {
      if (waitMs == 0) return;
      Sleep(1);
      // The budget covers the whole call and is not renewed when data arrives.
      --waitMs;
      continue;
    }
    DWORD got = 0;
    // Asking for no more than is available keeps ReadFile from blocking: 10000 bytes come as 4096,
    // 4096 and 1808.
    if (!ReadFile(readPipe_, buffer, avail < sizeof(buffer) ? avail : sizeof(buffer), &got, nullptr) ||
        got == 0)
      return;
    output_.append(buffer, got);
  }
}

ProcessResult Child::Wait(DWORD timeoutMs) {
  ProcessResult result;
  if (!process_) return result;
  result.started = true;
  DWORD start = GetTickCount();
  for (;;) {
    // Emptied on every pass, because a child that fills the pipe's buffer blocks in its write and
    // would never exit.
    Drain(0);
    DWORD w = WaitForSingleObject(process_, 5);
    if (w == WAIT_OBJECT_0) break;
    if (GetTickCount() - start > timeoutMs) {
      result.timedOut = true;
      TerminateProcess(process_, 0xDEAD);
      // Termination completes asynchronously; the exit code is valid only after the process has
      // ended.
      WaitForSingleObject(process_, 5000);
      break;
    }
  }
  // Picks up what was written just before the exit, pausing about 20 ms in total for stragglers.
  Drain(20);
  GetExitCodeProcess(process_, &result.exitCode);
  result.output = std::move(output_);
  output_.clear();
  return result;
}

// The handle and the output stay, so Wait can still collect the result afterwards.
void Child::Kill() {
  if (process_) {
    TerminateProcess(process_, 0xDEAD);
    WaitForSingleObject(process_, 5000);
  }
}

ProcessResult RunProcess(const std::string& commandLine, const RunOptions& options) {
  Child child;
  if (!child.Start(commandLine, options)) return {};
  return child.Wait(options.timeoutMs);
}

}  // namespace testsupport
