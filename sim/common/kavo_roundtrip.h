// Round-trip measurements of the stand-in agent, for benchmarks that use a bus
// round trip as their floor. Link the CMake target kavosim_roundtrip.
#pragma once
#include <windows.h>

#include <string>

#include "base/handles.h"

namespace kavosim {

// kavoagent.exe from `binDir`, on a pipe of its own over a store written from
// `storeXml` into the temporary folder; KAVO_PIPE of this process points at it.
// Stopped and its files removed on destruction.
class BenchAgent {
 public:
  BenchAgent(const std::string& binDir, const std::string& storeXml);
  ~BenchAgent();
  BenchAgent(const BenchAgent&) = delete;
  BenchAgent& operator=(const BenchAgent&) = delete;
  bool Ok() const { return ok_; }
  const std::string& Pipe() const { return pipe_; }

 private:
  std::string binDir_, pipe_, dir_, stopToken_;
  unique_handle agent_;  // the agent process
  bool ok_ = false;
};

// Mean microseconds of one bus round trip through the agent on KAVO_PIPE: a
// module of this process sends `bytes` bytes to a second module of this
// process, whose pump answers with the same bytes. Negative on failure.
double BusRoundTripMicros(int iterations, size_t bytes);

// Mean microseconds of one policy get (POLICY_GET_REQUEST and its answer) of `oid`.
double PolicyGetMicros(int iterations, const char* oid);

// The floor: mean microseconds of one round trip of `requestBytes` there and
// `replyBytes` back over a bare named pipe to a thread of this process; the
// faster of blocking and overlapped I/O.
double PipeRoundTripMicros(int iterations, size_t requestBytes, size_t replyBytes);

}  // namespace kavosim
