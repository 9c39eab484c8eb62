// A KAVO32.dll look-alike that lacks KAVODelayLoadInitialize: the tests copy it
// as KAVO32.dll beside a test program.
#include <windows.h>

extern "C" __declspec(dllexport) DWORD WINAPI KAVOInitialize(DWORD, DWORD) { return 0x84000001; }
