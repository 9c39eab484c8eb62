// Writes <count> trace lines "<tag> <n>" (n from 0) to the trace file; with
// "burst" after the count, in one burst.
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/tracelog.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  long count = std::strtol(argv[2], nullptr, 10);
  std::optional<LogBurst> burst;
  if (argc > 3 && std::strcmp(argv[3], "burst") == 0) burst.emplace();
  for (long i = 0; i < count; ++i) LogMessage("%s %ld", argv[1], i);
  return 0;
}
