// The four exports of wallmend.dll.
#include "base/system_text.h"
#include "plugins/wallmend/instkit_api.h"
#include "plugins/wallmend/wallmend.h"

using namespace wallmend;

extern "C" {

int WINAPI IU_Initialize(const char*, const char*, char* buffer, int size) {
  SetLastErrorCode(kErrorNone);
  // Binding the install-support library may fail; that is recorded and the
  // directory is still answered.
  switch (GuardedLibraryCall([] { INSTKIT_DelayLoadInitialize(); }, nullptr)) {
    case kGuardedCallLibraryNotFound: SetLastErrorCode(kErrorLoadInstkit); break;
    case kGuardedCallFunctionNotFound: SetLastErrorCode(kErrorInstkitFunction); break;
    default: break;
  }
  char directory[kInstallDirBytes];
  int major = 0;
  if (!ReadFirewallInstallInfo(directory, sizeof(directory), major)) {
    SetLastErrorCode(kErrorInstallDir);
    return 0;
  }
  CopyToBuffer(directory, buffer, size);
  // The host reads the buffer as a whole: its last character is a terminator
  // whether or not the directory filled it.
  if (buffer && size > 0) buffer[size - 1] = '\0';
  return 1;
}

int WINAPI IU_PreUpdate(const char*, const char*) { return 1; }

char* WINAPI IU_GetLastError(char* buffer, int size) {
  CopyToBuffer(ErrorText(LastErrorCode()), buffer, size);
  return buffer;
}

}  // extern "C"
