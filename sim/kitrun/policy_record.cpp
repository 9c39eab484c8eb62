/*
 * Records a hotfix by running the agent program as a child process and waiting for it, so the
 * caller knows the outcome when the call returns. Environment variables choose the program and, if
 * set, the pipe it is told to use. Success means the child started and exited with 0; otherwise
 * the error text says which part failed.
 */
#include "policy_record.h"

#include <windows.h>

namespace {

std::string EnvVar(const char* name) {
  char buf[1024];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  // A value too long for the buffer is treated like an unset variable, not cut short.
  if (n == 0 || n >= sizeof buf) return {};
  return std::string(buf, n);
}

std::string AgentProgram() {
  std::string fromEnv = EnvVar("KITRUN_AGENT");
  if (!fromEnv.empty()) return fromEnv;
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  size_t slash = p.find_last_of('\\');
  return (slash == std::string::npos ? std::string(".") : p.substr(0, slash)) + "\\kavoagent.exe";
}

}  // namespace

bool RecordInstalledHotfix(const std::string& productOid, const std::string& hotfixId,
                           std::string& error) {
  if (productOid.empty() || hotfixId.empty()) {
    error = "archive names no product OID or hotfix id";
    return false;
  }
  std::string agent = AgentProgram();
  std::string cmd = "\"" + agent + "\"";
  std::string pipe = EnvVar("KAVO_PIPE");
  if (!pipe.empty()) cmd += " /Pipe:" + pipe;
  // For OID 1.2.3 and id HF1 this adds "/AddRow:1.2.3.2.9.10 /Cell:HF1 /Cell:HF1".
  cmd += " /AddRow:" + productOid + ".2.9.10 /Cell:" + hotfixId + " /Cell:" + hotfixId;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::string buffer = cmd;
  if (!CreateProcessA(agent.c_str(), buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &si, &pi)) {
    error = "cannot start " + agent + ": " + std::to_string(GetLastError());
    return false;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  // Starts as a failure, so an exit code that cannot be fetched is not taken for success.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (code != 0) {
    error = "agent policy client answered " + std::to_string(code);
    return false;
  }
  return true;
}
