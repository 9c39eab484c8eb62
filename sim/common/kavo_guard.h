// The client libraries let no C++ exception out: running out of memory, say,
// becomes the call's failure result.
#pragma once

namespace kavosim {

template <typename R, typename F>
R Guarded(R fallback, F f) {
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

}  // namespace kavosim
