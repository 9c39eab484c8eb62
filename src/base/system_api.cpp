#include "system_api.h"

#include <string>

namespace {

// The library from the system folder only, never a copy planted beside the
// program or in the current folder.
HMODULE LoadSystemLibrary(const char* library) {
  HMODULE module = LoadLibraryExA(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module || GetLastError() != ERROR_INVALID_PARAMETER) return module;
  // A system without the LOAD_LIBRARY_SEARCH_* flags (Vista and 7 before their
  // loader update) refuses the flag: load it by its full path in the system
  // folder, its own imports looked for from there first.
  char folder[MAX_PATH] = {0};
  UINT n = GetSystemDirectoryA(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return nullptr;
  std::string path(folder, n);
  if (path.back() != '\\') path += '\\';
  path += library;
  return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

FARPROC GetSystemFunction(const char* library, const char* function) {
  HMODULE module = GetModuleHandleA(library);
  if (!module) module = LoadSystemLibrary(library);
  if (!module) return nullptr;
  return GetProcAddress(module, function);
}
