// Install-support library stand-in: the two functions wallmend calls.
//
//   DWORD INSTKIT_DelayLoadInitialize(void)   prepares the library; 0
//   DWORD INSTKIT_CopyFileEx(source, target, flags, DWORD* options)
//       copies source over target; 0 on success, else the system's error
//       code. flags and options are accepted and not used.
//
// Set INSTKIT_FAIL_COPY=<code> in the environment to make every copy fail
// with that code without touching a file.
#include <windows.h>

#include <cstdlib>

extern "C" {

#ifndef INSTKIT_WITHOUT_INIT
DWORD WINAPI INSTKIT_DelayLoadInitialize(void) { return 0; }
#endif

DWORD WINAPI INSTKIT_CopyFileEx(const char* source, const char* target, DWORD, DWORD*) {
  char fail[16];
  DWORD n = GetEnvironmentVariableA("INSTKIT_FAIL_COPY", fail, sizeof(fail));
  if (n > 0 && n < sizeof(fail)) {
    DWORD code = strtoul(fail, nullptr, 0);
    return code ? code : ERROR_GEN_FAILURE;
  }
  if (!source || !target) return ERROR_INVALID_PARAMETER;
  if (CopyFileA(source, target, FALSE)) return 0;
  DWORD error = GetLastError();
  return error ? error : ERROR_GEN_FAILURE;
}

}  // extern "C"
