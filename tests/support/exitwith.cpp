// Test program: exits with the code of its first argument (hex with 0x, else
// decimal) and prints its whole command line.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  std::printf("%s\n", GetCommandLineA());
  std::fflush(stdout);
  if (argc < 2) return 0;
  ExitProcess(static_cast<UINT>(std::strtoul(argv[1], nullptr, 0)));
}
