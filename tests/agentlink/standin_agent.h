// The stand-in agent (kavoagent.exe) on a pipe of its own over a policy store
// written by the test; KAVO_PIPE of this process points at it while it lives.
#pragma once
#include <string>

#include "paths.h"
#include "process.h"

namespace agentlinktest {

class StandInAgent {
 public:
  explicit StandInAgent(const std::string& storeXml);
  ~StandInAgent();
  StandInAgent(const StandInAgent&) = delete;
  StandInAgent& operator=(const StandInAgent&) = delete;
  bool Started() const { return started_; }
  const std::string& Pipe() const { return pipe_; }
  std::string StorePath() const { return dir_.File("store.xml"); }
  // Runs kavoagent.exe in client mode against this agent.
  testsupport::ProcessResult Client(const std::string& args) const;

 private:
  testsupport::ScratchDir dir_{"agentlink"};
  std::string pipe_;
  testsupport::Child child_;
  bool started_ = false;
};

// A pipe name that no other test uses.
std::string UniquePipeName();

}  // namespace agentlinktest
