// KAVO32.dll of the stand-in agent: the message-bus client.
// Statuses: 0x04000000 success; an error has one of the two top bits set.
#pragma once
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs on the thread that called KAVORunMessagePump. The first argument receives the pump handle,
// the message handle is valid only until the function returns, and the returned status goes back
// to the sender.
typedef DWORD(WINAPI* KAVO_MODULE_PROC)(void* reserved, HANDLE message, void* context);

DWORD WINAPI KAVODelayLoadInitialize(void);
DWORD WINAPI KAVOInitialize(DWORD flags, DWORD reserved);
DWORD WINAPI KAVOUninitialize(void);
DWORD WINAPI KAVORegisterModule(HANDLE* module, HANDLE moduleOid);
DWORD WINAPI KAVOUnregisterModule(HANDLE module);
DWORD WINAPI KAVOInitMessagePump(HANDLE module, HANDLE* pump);
// Needs a thread that can stay blocked for the life of the pump.
DWORD WINAPI KAVORunMessagePump(HANDLE pump, KAVO_MODULE_PROC proc, void* context);
DWORD WINAPI KAVOStopMessagePump(HANDLE pump);
HANDLE WINAPI KAVOCreateMessage(DWORD id);
void WINAPI KAVODeleteMessage(HANDLE message);
DWORD WINAPI KAVOSetMessageData(HANDLE message, const void* data, DWORD size);
DWORD WINAPI KAVOGetMessageID(HANDLE message);
// Gives -1 for an unknown handle, which tells it from an empty message.
LONG WINAPI KAVOGetMessageDataSize(HANDLE message);
void* WINAPI KAVOGetMessageDataBuffer(HANDLE message);
DWORD WINAPI KAVOSendMessage(HANDLE module, HANDLE destination, HANDLE message, DWORD timeoutMs);
DWORD WINAPI KAVOPostMessage(HANDLE module, HANDLE destination, HANDLE message, DWORD timeoutMs);
LONG WINAPI KAVOGetResponseDataSize(HANDLE message);
LONG WINAPI KAVOGetResponseData(HANDLE message, void* buffer, DWORD size);
// The memory belongs to the message; a later send that replaces the response ends the pointer's
// use.
void* WINAPI KAVOGetResponseDataBuffer(HANDLE message);
DWORD WINAPI KAVOSetResponseData(HANDLE message, const void* data, DWORD size);
DWORD WINAPI KAVOGetSender(HANDLE message, HANDLE oid);

#ifdef __cplusplus
}
#endif
