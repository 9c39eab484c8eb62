// Writes <count> trace lines "<tag> <n>" (n from 0) to the trace file; with
// "burst" after the count, in one burst. "burst-exit" ends the process with
// exit() while the burst is still open, "burst-hang" waits inside it until it
// is killed. A fourth argument names an event set once the last line is logged.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/tracelog.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  long count = std::strtol(argv[2], nullptr, 10);
  const char* mode = argc > 3 ? argv[3] : "";
  std::optional<LogBurst> burst;
  if (std::strncmp(mode, "burst", 5) == 0) burst.emplace();
  for (long i = 0; i < count; ++i) LogMessage("%s %ld", argv[1], i);
  if (argc > 4) {
    if (HANDLE logged = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[4])) SetEvent(logged);
  }
  if (std::strcmp(mode, "burst-exit") == 0) std::exit(0);
  if (std::strcmp(mode, "burst-hang") == 0) Sleep(INFINITE);
  return 0;
}
