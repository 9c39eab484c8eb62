// The controller's own start-up and dispatch (the very function that
// patchwarden's main runs), followed by one line on standard output with the
// effective debug level it ended with. patchwarden itself writes the level
// nowhere (no writer depends on it), so the tests read it here.
#include <cstdio>

#include "controller/dispatch.h"
#include "base/tracelog.h"

int main(int argc, char** argv) {
  const int exitCode = RunProgram(argc, argv);
  std::printf("effective debug level: %u\n", static_cast<unsigned>(g_debugLevel));
  std::fflush(stdout);
  return exitCode;
}
