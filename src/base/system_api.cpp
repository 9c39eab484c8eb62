#include "system_api.h"

FARPROC GetSystemFunction(const char* library, const char* function) {
  // LOAD_LIBRARY_SEARCH_SYSTEM32: never a copy planted beside the program
  HMODULE module = GetModuleHandleA(library);
  if (!module) module = LoadLibraryExA(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  return GetProcAddress(module, function);
}
