// The install-support library instkit.dll, bound on first use like the agent
// libraries (delay_load.h): a call that cannot be bound throws BindingFailure.
#pragma once
#include <windows.h>

#include "agentlink/core/delay_load.h"

// Prepares the library; called once, without arguments. Its result is not used.
using INSTKIT_DelayLoadInitialize_fn = DWORD(WINAPI*)(void);
// Copies source onto target (flags 0, options pointing at 1); 0 on success.
using INSTKIT_CopyFileEx_fn = DWORD(WINAPI*)(const char* source, const char* target, DWORD flags,
                                              DWORD* options);

extern INSTKIT_DelayLoadInitialize_fn INSTKIT_DelayLoadInitialize;
extern INSTKIT_CopyFileEx_fn INSTKIT_CopyFileEx;

// "instkit.dll", found by the system's usual search (the host's folder first).
extern DelayLoadedLibrary g_instkitLibrary;

// Puts the binding thunks back into both slots (for tests that stored fakes).
void RestoreInstkitThunks();
