// Guards around calls into lazily bound libraries: a function that cannot be
// bound (BindingFailure) is traced and the call ends without it, instead of
// the exception leaving the caller.
#pragma once
#include <new>

#include "agentlink/core/delay_load.h"
#include "agentlink/core/kavo_trace.h"

// The trace line of a function that cannot be bound.
inline void TraceBindingFailure(const BindingFailure& failure) {
  KavoTrace("cannot bind %s in %s", failure.function.c_str(), failure.library.c_str());
}

// Runs one call into an agent library; a function that cannot be bound is
// traced instead of thrown (for owners that close while a failure unwinds).
template <typename F>
void RunUnlessBindingFails(F step) noexcept {
  try {
    step();
  } catch (const BindingFailure& failure) {
    TraceBindingFailure(failure);
  }
}

// Inside the agent connection: an operation that reaches a function an agent
// library lacks ends as a failed operation. Runs `operation`; a function that
// cannot be bound or memory that cannot be had is traced and gives `failed`.
template <typename R, typename F>
R UnlessBindingFails(R failed, F operation) {
  try {
    return operation();
  } catch (const BindingFailure& failure) {
    TraceBindingFailure(failure);
  } catch (const std::bad_alloc&) {
    KavoTrace("memory allocation failed");
  }
  return failed;
}
