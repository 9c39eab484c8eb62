// Asks for the module path of its parent (the test that started it) the way
// the controller does, and prints "path=<path>" and "image name calls=<n>":
// how often the image-name query was asked (its slot is wrapped where the
// system has one). Exit code 1 when a query failed.
#include <cstdio>
#include <string>

#include "base/utils.h"

namespace {

ProcessQueryFunctions::QueryFullProcessImageNameFn g_imageName = nullptr;
int g_imageNameCalls = 0;

BOOL WINAPI CountedImageName(HANDLE process, DWORD flags, LPSTR name, PDWORD size) {
  ++g_imageNameCalls;
  return g_imageName(process, flags, name, size);
}

}  // namespace

int main() {
  ProcessQueryFunctions& slots = ProcessQuerySlots();
  g_imageName = slots.queryFullProcessImageName;
  if (g_imageName) slots.queryFullProcessImageName = &CountedImageName;
  DWORD parent = 0;
  std::string path;
  if (!GetParentProcessId(GetCurrentProcessId(), parent) || !GetProcessModulePath(parent, path)) return 1;
  std::printf("path=%s\nimage name calls=%d\n", path.c_str(), g_imageNameCalls);
  return 0;
}
