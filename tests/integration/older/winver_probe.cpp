// Prints the version that GetVersionExA reports to this program: "major.minor platform".
#include <windows.h>

#include <cstdio>

int main() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExA(&info)) return 1;
  std::printf("%lu.%lu %lu\n", info.dwMajorVersion, info.dwMinorVersion, info.dwPlatformId);
  return 0;
}
