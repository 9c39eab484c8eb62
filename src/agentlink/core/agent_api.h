// Call contracts of the management agent's two outside libraries, KAVO32.dll
// (message bus client) and ZORTAPI.dll (OID objects, policy variables and their
// packages), as this program uses them.
//
// Every function is a process-wide function-pointer slot. A slot first holds a
// thunk that binds the function lazily (delay_load.h): the library is loaded on
// first use, the slot is overwritten with the function's address and the call
// goes on. A library or function that cannot be bound throws BindingFailure, so
// every path into these libraries starts with GuardedLibraryCall or
// EnsureAgentLibrariesLoaded. Tests may store fakes into the slots directly and
// restore the thunks with RestoreAgentImportThunks().
#pragma once
#include <windows.h>
#include <cstdint>

// ---- KAVO32.dll ------------------------------------------------------------
// Status: 32 bits; success when the two top bits (0xC0000000) are clear.
using KavoStatus = DWORD;
constexpr KavoStatus kKavoOk = 0x04000000;           // plain success
constexpr KavoStatus kKavoNotHandled = 0x8400000F;   // answer of a module procedure
constexpr KavoStatus kKavoGeneralError = 0x84000001;
constexpr KavoStatus kKavoInvalidArg = 0x84000003;
constexpr KavoStatus kKavoNoMemory = 0x84000004;
inline bool KavoSucceeded(KavoStatus status) { return (status & 0xC0000000u) == 0; }

// Module procedure run by the message pump for each incoming message.
using KavoModuleProc = DWORD(WINAPI*)(void* ignored, HANDLE message, void* context);

using KAVODelayLoadInitialize_fn = DWORD(WINAPI*)(void);
using KAVOInitialize_fn = DWORD(WINAPI*)(DWORD, DWORD);
using KAVOUninitialize_fn = DWORD(WINAPI*)(void);
using KAVORegisterModule_fn = DWORD(WINAPI*)(HANDLE* module, HANDLE moduleOid);
using KAVOUnregisterModule_fn = DWORD(WINAPI*)(HANDLE module);
using KAVOInitMessagePump_fn = DWORD(WINAPI*)(HANDLE module, HANDLE* pump);
using KAVORunMessagePump_fn = DWORD(WINAPI*)(HANDLE pump, KavoModuleProc proc, void* context);
using KAVOStopMessagePump_fn = DWORD(WINAPI*)(HANDLE pump);
using KAVOCreateMessage_fn = HANDLE(WINAPI*)(DWORD id);
using KAVODeleteMessage_fn = void(WINAPI*)(HANDLE message);
using KAVOSetMessageData_fn = DWORD(WINAPI*)(HANDLE message, const void* data, DWORD size);
using KAVOGetMessageID_fn = DWORD(WINAPI*)(HANDLE message);
using KAVOGetMessageDataSize_fn = LONG(WINAPI*)(HANDLE message);
using KAVOGetMessageDataBuffer_fn = void*(WINAPI*)(HANDLE message);
using KAVOSendMessage_fn = DWORD(WINAPI*)(HANDLE module, HANDLE destOid, HANDLE message, DWORD timeoutMs);
using KAVOPostMessage_fn = DWORD(WINAPI*)(HANDLE module, HANDLE destOid, HANDLE message, DWORD timeoutMs);
using KAVOGetResponseDataSize_fn = LONG(WINAPI*)(HANDLE message);
using KAVOGetResponseData_fn = LONG(WINAPI*)(HANDLE message, void* buffer, DWORD size);
using KAVOGetResponseDataBuffer_fn = void*(WINAPI*)(HANDLE message);
using KAVOSetResponseData_fn = DWORD(WINAPI*)(HANDLE message, const void* data, DWORD size);
using KAVOGetSender_fn = DWORD(WINAPI*)(HANDLE message, HANDLE oid);

extern KAVODelayLoadInitialize_fn KAVODelayLoadInitialize;
extern KAVOInitialize_fn KAVOInitialize;
extern KAVOUninitialize_fn KAVOUninitialize;
extern KAVORegisterModule_fn KAVORegisterModule;
extern KAVOUnregisterModule_fn KAVOUnregisterModule;
extern KAVOInitMessagePump_fn KAVOInitMessagePump;
extern KAVORunMessagePump_fn KAVORunMessagePump;
extern KAVOStopMessagePump_fn KAVOStopMessagePump;
extern KAVOCreateMessage_fn KAVOCreateMessage;
extern KAVODeleteMessage_fn KAVODeleteMessage;
extern KAVOSetMessageData_fn KAVOSetMessageData;
extern KAVOGetMessageID_fn KAVOGetMessageID;
extern KAVOGetMessageDataSize_fn KAVOGetMessageDataSize;
extern KAVOGetMessageDataBuffer_fn KAVOGetMessageDataBuffer;
extern KAVOSendMessage_fn KAVOSendMessage;
extern KAVOPostMessage_fn KAVOPostMessage;
extern KAVOGetResponseDataSize_fn KAVOGetResponseDataSize;
extern KAVOGetResponseData_fn KAVOGetResponseData;
extern KAVOGetResponseDataBuffer_fn KAVOGetResponseDataBuffer;
extern KAVOSetResponseData_fn KAVOSetResponseData;
extern KAVOGetSender_fn KAVOGetSender;

// ---- ZORTAPI.dll -----------------------------------------------------------
// Results: 0 success, negative error.
constexpr LONG kPlxBufferTooSmall = -2;
constexpr DWORD kPlxTypeInteger = 8;
constexpr DWORD kPlxAppendRow = 0xFFFFFFFF;
struct PlxValue {
  DWORD type;   // kPlxTypeInteger
  LONG value;
};
static_assert(sizeof(PlxValue) == 8);

using PlxInitLibrary_fn = LONG(WINAPI*)(void);
using PlxCreatePolicyOID_fn = LONG(WINAPI*)(const char* textOrNull, HANDLE* oid);
using PlxCreateUserSessionPolicyOID_fn = LONG(WINAPI*)(const char* textOrNull, HANDLE* oid);
using PlxGetOID_fn = LONG(WINAPI*)(HANDLE object, char* bufferOrNull, DWORD size);
using PlxCreatePolicyVar_fn = LONG(WINAPI*)(HANDLE* var);
using PlxSetOID_fn = LONG(WINAPI*)(HANDLE object, const char* text);
using PlxClose_fn = LONG(WINAPI*)(HANDLE object);
using PlxGetInt_fn = LONG(WINAPI*)(HANDLE var, LONG* value);
using PlxGetStringA_fn = LONG(WINAPI*)(HANDLE var, char* bufferOrNull, DWORD chars);
using PlxGetStringW_fn = LONG(WINAPI*)(HANDLE var, wchar_t* bufferOrNull, DWORD chars);
using PlxSetValue_fn = LONG(WINAPI*)(HANDLE var, const PlxValue* value);
using PlxGetTableDimensions_fn = LONG(WINAPI*)(HANDLE var, DWORD* rows, DWORD* columns);
using PlxInsertRow_fn = LONG(WINAPI*)(HANDLE var, DWORD index);
using PlxRemoveRow_fn = LONG(WINAPI*)(HANDLE var, DWORD index);
using PlxGetCellInt_fn = LONG(WINAPI*)(HANDLE var, DWORD row, DWORD column, LONG* value);
using PlxGetCellStringA_fn = LONG(WINAPI*)(HANDLE var, DWORD row, DWORD column, char* bufferOrNull, DWORD chars);
using PlxGetCellStringW_fn = LONG(WINAPI*)(HANDLE var, DWORD row, DWORD column, wchar_t* bufferOrNull, DWORD chars);
using PlxSetCellInt_fn = LONG(WINAPI*)(HANDLE var, DWORD row, DWORD column, LONG value);
using PlxSetCellStringA_fn = LONG(WINAPI*)(HANDLE var, DWORD row, DWORD column, const char* text);
using PlxSetCellStringW_fn = LONG(WINAPI*)(HANDLE var, DWORD row, DWORD column, const wchar_t* text);
using BndGetPackedOID_fn = LONG(WINAPI*)(HANDLE object, const void** packed);
using BndGetPackedOIDSize_fn = LONG(WINAPI*)(const void* packed);
using BndSetOidFromPackedData_fn = LONG(WINAPI*)(HANDLE oid, const void* packed);
using BndUnpackPolicyGetPackage_fn = LONG(WINAPI*)(HANDLE var, const void* bytes, DWORD size);
using BndCreatePolicySetPackage_fn = LONG(WINAPI*)(HANDLE var, void** bytes, DWORD* size);
using BndFreeMemory_fn = LONG(WINAPI*)(void* bytes);

extern PlxInitLibrary_fn PlxInitLibrary;
extern PlxCreatePolicyOID_fn PlxCreatePolicyOID;
extern PlxCreateUserSessionPolicyOID_fn PlxCreateUserSessionPolicyOID;
extern PlxGetOID_fn PlxGetOID;
extern PlxCreatePolicyVar_fn PlxCreatePolicyVar;
extern PlxSetOID_fn PlxSetOID;
extern PlxClose_fn PlxClose;
extern PlxGetInt_fn PlxGetInt;
extern PlxGetStringA_fn PlxGetStringA;
extern PlxGetStringW_fn PlxGetStringW;
extern PlxSetValue_fn PlxSetValue;
extern PlxGetTableDimensions_fn PlxGetTableDimensions;
extern PlxInsertRow_fn PlxInsertRow;
extern PlxRemoveRow_fn PlxRemoveRow;
extern PlxGetCellInt_fn PlxGetCellInt;
extern PlxGetCellStringA_fn PlxGetCellStringA;
extern PlxGetCellStringW_fn PlxGetCellStringW;
extern PlxSetCellInt_fn PlxSetCellInt;
extern PlxSetCellStringA_fn PlxSetCellStringA;
extern PlxSetCellStringW_fn PlxSetCellStringW;
extern BndGetPackedOID_fn BndGetPackedOID;
extern BndGetPackedOIDSize_fn BndGetPackedOIDSize;
extern BndSetOidFromPackedData_fn BndSetOidFromPackedData;
extern BndUnpackPolicyGetPackage_fn BndUnpackPolicyGetPackage;
extern BndCreatePolicySetPackage_fn BndCreatePolicySetPackage;
extern BndFreeMemory_fn BndFreeMemory;

// Puts the binding thunk back into every slot of both libraries (for tests that
// stored fakes). A library already loaded stays loaded; the next call through a
// thunk binds from it again.
void RestoreAgentImportThunks();
