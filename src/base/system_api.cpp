#include "base/system_api.h"

#include <string>

#include "base/system_text.h"

namespace {

bool LoaderHasSearchFlags() {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  return kernel && GetProcAddress(kernel, "AddDllDirectory");
}

// The library from the system folder only, never a copy planted beside the
// program or in the current folder.
HMODULE LoadSystemLibrary(const char* library) {
  if (g_loaderHasSearchFlags()) return LoadLibraryExA(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A loader without the LOAD_LIBRARY_SEARCH_* flags (XP, Vista and 7 before
  // their loader update) may refuse the flag or ignore it: load the library by
  // its full path in the system folder, its own imports looked for from there
  // first.
  std::string path;
  if (!GrownText(MAX_PATH, [](char* buffer, DWORD size) { return GetSystemDirectoryA(buffer, size); }, path))
    return nullptr;
  if (path.back() != '\\') path += '\\';
  path += library;
  return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

bool (*g_loaderHasSearchFlags)() = &LoaderHasSearchFlags;

FARPROC GetSystemFunction(const char* library, const char* function) {
  HMODULE module = GetModuleHandleA(library);
  if (!module) module = LoadSystemLibrary(library);
  if (!module) return nullptr;
  return GetProcAddress(module, function);
}
