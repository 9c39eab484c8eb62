/*
 * Holds two function slots for instkit.dll that start out at binding thunks, so the library is
 * loaded by the first call through either.
 */
#include "plugins/wallmend/instkit_api.h"

namespace {

HMODULE LoadInstkit(const char* fileName) { return LoadLibraryA(fileName); }

}  // namespace

DelayLoadedLibrary g_instkitLibrary{"instkit.dll", &LoadInstkit, nullptr};

PW_DELAY_IMPORT(g_instkitLibrary, INSTKIT_DelayLoadInitialize);
PW_DELAY_IMPORT(g_instkitLibrary, INSTKIT_CopyFileEx);

void RestoreInstkitThunks() {
  INSTKIT_DelayLoadInitialize = PW_DELAY_THUNK(INSTKIT_DelayLoadInitialize);
  INSTKIT_CopyFileEx = PW_DELAY_THUNK(INSTKIT_CopyFileEx);
}
