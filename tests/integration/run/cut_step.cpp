// One controller step as patchwarden runs it, with the registry as a process
// killed at its k-th change leaves it: every change from the k-th on
// (counting from 0) is refused.
//
//   cut_step <k> <mode and switches>   prints "cut=0|1" (1: the cut was
//                                      reached), exits with the step's code
#include <cstdio>
#include <cstdlib>

#include "controller/dispatch.h"
#include "import_patch.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  sessiontest::StoreCut cut(std::atoi(argv[1]));
  if (!cut.Active()) return 4;
  argv[1] = argv[0];
  const int code = RunProgram(argc - 1, argv + 1);
  std::printf("cut=%d\n", cut.Reached() ? 1 : 0);
  std::fflush(stdout);
  return code;
}
