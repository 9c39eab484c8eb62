// Functions of Windows system libraries that only some steps need, looked up
// on first use instead of imported: a static import of shell32 or pdh makes
// every process start load them (and, for shell32, user32 and gdi32 with it).
// The library is loaded from the system folder only.
#pragma once
#include <windows.h>

// Whether the loader knows the LOAD_LIBRARY_SEARCH_* flags: they come with
// AddDllDirectory, which is looked up. A slot, so that tests can play a loader
// without them.
extern bool (*g_loaderHasSearchFlags)();

// The address of `function` in the system library `library`, or nullptr when
// either cannot be found. The library stays loaded for the process's lifetime.
FARPROC GetSystemFunction(const char* library, const char* function);

// The same, typed: auto f = SystemFunction<decltype(&SHGetFolderPathA)>("shell32.dll", "SHGetFolderPathA");
template <typename F>
F SystemFunction(const char* library, const char* function) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetSystemFunction(library, function)));
}
