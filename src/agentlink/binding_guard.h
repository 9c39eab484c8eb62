// Inside the agent connection only: an operation that reaches a function an
// agent library lacks ends as a failed operation instead of an exception.
#pragma once
#include <new>

#include "agentlink/core/delay_load.h"
#include "agentlink/core/kavo_trace.h"

// Runs `operation`; a function that cannot be bound (BindingFailure) or memory
// that cannot be had is traced and gives `failed`.
template <typename R, typename F>
R UnlessBindingFails(R failed, F operation) {
  try {
    return operation();
  } catch (const BindingFailure& failure) {
    KavoTrace("cannot bind %s in %s", failure.function.c_str(), failure.library.c_str());
  } catch (const std::bad_alloc&) {
    KavoTrace("memory allocation failed");
  }
  return failed;
}
