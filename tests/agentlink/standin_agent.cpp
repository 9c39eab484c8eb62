/*
 * Starts kavoagent.exe as a child process on a pipe name of its own, waits until that pipe
 * answers, and then points KAVO_PIPE at it. The destructor asks the agent to stop through the same
 * program in client mode, and kills it only if it does not exit in time.
 */
#include "standin_agent.h"

#include <windows.h>

#include <atomic>

namespace agentlinktest {

std::string UniquePipeName() {
  static std::atomic<int> counter{0};
  return "pwagentlink-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(GetTickCount());
}

StandInAgent::StandInAgent(const std::string& storeXml) : pipe_(UniquePipeName()) {
  if (!testsupport::WriteFileBytes(StorePath(), storeXml)) return;
  // The agent obeys a stop only with the token it was started with; /Stop takes it from this environment.
  if (!GetEnvironmentVariableA("KAVO_STOP_TOKEN", nullptr, 0))
    SetEnvironmentVariableA("KAVO_STOP_TOKEN", ("pw-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                std::to_string(GetTickCount()) + "-" + std::to_string(rand()))
                                                   .c_str());
  std::string command = testsupport::Quote(testsupport::BinPath("kavoagent.exe")) +
                        " /Store:" + testsupport::Quote(StorePath()) + " /Pipe:" + pipe_;
  if (!child_.Start(command)) return;
  std::string full = "\\\\.\\pipe\\" + pipe_;
  // At most 400 rounds of 25 ms, about ten seconds. A busy pipe (ERROR_SEM_TIMEOUT) exists too, so
  // it counts as started.
  for (int i = 0; i < 400; ++i) {
    if (WaitNamedPipeA(full.c_str(), 0) || GetLastError() == ERROR_SEM_TIMEOUT) {
      started_ = true;
      break;
    }
    // Serves as the pause between tries and ends the loop early when the child has exited, leaving
    // started_ false.
    if (WaitForSingleObject(child_.Handle(), 25) == WAIT_OBJECT_0) break;
  }
  SetEnvironmentVariableA("KAVO_PIPE", pipe_.c_str());
}

StandInAgent::~StandInAgent() {
  // No handle means that the constructor gave up before a child ran, so there is nothing to stop.
  if (child_.Handle() != nullptr) {
    Client("/Stop");
    testsupport::ProcessResult r = child_.Wait(10000);
    if (r.timedOut) child_.Kill();
  }
  SetEnvironmentVariableA("KAVO_PIPE", nullptr);
}

testsupport::ProcessResult StandInAgent::Client(const std::string& args) const {
  return testsupport::RunProcess(testsupport::Quote(testsupport::BinPath("kavoagent.exe")) + " /Pipe:" + pipe_ +
                                 " " + args);
}

}  // namespace agentlinktest
