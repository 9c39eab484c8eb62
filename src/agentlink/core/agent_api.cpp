// The slots of the two agent libraries, each starting at its binding thunk.
#include "agentlink/core/agent_api.h"

#include "agentlink/core/delay_load.h"

// Each library object is shared by all slots of its list below, which ties a function name to the
// DLL it is looked up in.
DelayLoadedLibrary g_kavoLibrary{"KAVO32.dll", &LoadAgentLibrary, nullptr};
DelayLoadedLibrary g_zortLibrary{"ZORTAPI.dll", &LoadAgentLibrary, nullptr};

// The list is expanded twice, once to define the slots and once to restore their thunks, so a name
// added here is covered by both. It also needs its type and extern declaration in agent_api.h.
#define PW_KAVO_IMPORTS(X)                                                                         \
  X(KAVODelayLoadInitialize) X(KAVOInitialize) X(KAVOUninitialize) X(KAVORegisterModule)           \
  X(KAVOUnregisterModule) X(KAVOInitMessagePump) X(KAVORunMessagePump) X(KAVOStopMessagePump)      \
  X(KAVOCreateMessage) X(KAVODeleteMessage) X(KAVOSetMessageData) X(KAVOGetMessageID)              \
  X(KAVOGetMessageDataSize) X(KAVOGetMessageDataBuffer) X(KAVOSendMessage) X(KAVOPostMessage)      \
  X(KAVOGetResponseDataSize) X(KAVOGetResponseData) X(KAVOGetResponseDataBuffer)                   \
  X(KAVOSetResponseData) X(KAVOGetSender)

#define PW_ZORT_IMPORTS(X)                                                                          \
  X(PlxInitLibrary) X(PlxCreatePolicyOID) X(PlxCreateUserSessionPolicyOID) X(PlxGetOID)             \
  X(PlxCreatePolicyVar) X(PlxSetOID) X(PlxClose) X(PlxGetInt) X(PlxGetStringA) X(PlxGetStringW)     \
  X(PlxSetValue) X(PlxGetTableDimensions) X(PlxInsertRow) X(PlxRemoveRow) X(PlxGetCellInt)          \
  X(PlxGetCellStringA) X(PlxGetCellStringW) X(PlxSetCellInt) X(PlxSetCellStringA)                   \
  X(PlxSetCellStringW) X(BndGetPackedOID) X(BndGetPackedOIDSize) X(BndSetOidFromPackedData)         \
  X(BndUnpackPolicyGetPackage) X(BndCreatePolicySetPackage) X(BndFreeMemory)

// The semicolon belongs to the macro because list entries are separated by spaces only: X(A) X(B)
// has to become two complete definitions.
#define PW_KAVO_SLOT(name) PW_DELAY_IMPORT(g_kavoLibrary, name);
#define PW_ZORT_SLOT(name) PW_DELAY_IMPORT(g_zortLibrary, name);
PW_KAVO_IMPORTS(PW_KAVO_SLOT)
PW_ZORT_IMPORTS(PW_ZORT_SLOT)

void RestoreAgentImportThunks() {
// Plain assignments without a lock, so no other thread should be calling through the slots
// meanwhile.
#define PW_RESTORE_SLOT(name) name = PW_DELAY_THUNK(name);
  PW_KAVO_IMPORTS(PW_RESTORE_SLOT)
  PW_ZORT_IMPORTS(PW_RESTORE_SLOT)
#undef PW_RESTORE_SLOT
}
