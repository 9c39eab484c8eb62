// Process exit codes of patchwarden: the update agent tells the outcome of a
// step by them. Every mode handler returns one of these.
#pragma once
#include <cstdint>

// success, or the positive answer of a question mode
constexpr uint32_t kExitOk = 0;
// failure (installation failed, internal error, the multi-fix failed)
constexpr uint32_t kExitFailure = 1;
// the negative answer (0x2B1E)
constexpr uint32_t kExitSkip = 11038;
// the run cannot go on now; retry at the next start-up
constexpr uint32_t kExitRetryAtStartup = 0x40000001;
// a restart of the update agent was detected; retry the step at once
constexpr uint32_t kExitRetryAtOnce = 0x80000001;

// The name of an exit code as the code spells it ("kExitSkip"); "unknown" for
// any other value.
constexpr const char* ExitCodeName(uint32_t code) {
  switch (code) {
    case kExitOk: return "kExitOk";
    case kExitFailure: return "kExitFailure";
    case kExitSkip: return "kExitSkip";
    case kExitRetryAtStartup: return "kExitRetryAtStartup";
    case kExitRetryAtOnce: return "kExitRetryAtOnce";
    default: return "unknown";
  }
}
