// Writes <count> trace lines "<tag> <n>" (n from 0) to the trace file.
#include <cstdlib>

#include "tracelog.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  long count = std::strtol(argv[2], nullptr, 10);
  for (long i = 0; i < count; ++i) LogMessage("%s %ld", argv[1], i);
  return 0;
}
