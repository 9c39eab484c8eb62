// ZORTAPI.dll of the stand-in agent: OID objects, policy variables and their packages.
// All functions return 0 on success and a negative code on error unless noted.
#pragma once
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// Error codes.
#define PLX_E_FAIL (-1)
// Returned by the string reads when a buffer is given but is too short. With a null buffer they
// return a positive length instead, so test for a negative result rather than for nonzero.
#define PLX_E_BUFFER_TOO_SMALL (-2)
#define PLX_E_NO_MEMORY (-4)
#define PLX_E_INVALID_ARG (-5)
#define PLX_E_WRONG_TYPE (-6)
#define PLX_E_OUT_OF_RANGE (-7)
// For a row or column beyond the table; a variable that holds no table gives PLX_E_WRONG_TYPE
// instead.
#define PLX_E_BAD_HANDLE (-8)
#define PLX_E_BAD_PACKAGE (-10)

// Typed value for PlxSetValue.
#define PLX_TYPE_INT 8       // value: the integer
#define PLX_TYPE_STRINGA 30  // value: const char*
#define PLX_TYPE_STRINGW 31  // value: const wchar_t*
// For the string types the address itself travels in the LONG, so it must fit in 32 bits.
// PlxSetValue copies the text, and the caller may free it afterwards.
typedef struct PlxValue {
  DWORD type;
  LONG value;
} PlxValue;

LONG WINAPI PlxInitLibrary(void);
LONG WINAPI PlxCreatePolicyOID(const char* text, HANDLE* oid);
LONG WINAPI PlxCreateUserSessionPolicyOID(const char* text, HANDLE* oid);
LONG WINAPI PlxGetOID(HANDLE object, char* buffer, DWORD size);
LONG WINAPI PlxCreatePolicyVar(HANDLE* var);
LONG WINAPI PlxSetOID(HANDLE object, const char* text);
LONG WINAPI PlxClose(HANDLE object);
LONG WINAPI PlxGetInt(HANDLE var, LONG* value);
// Ask with a null buffer, then read with that many characters. The value can change between the
// two calls, so the second may still report PLX_E_BUFFER_TOO_SMALL.
LONG WINAPI PlxGetStringA(HANDLE var, char* buffer, DWORD size);
LONG WINAPI PlxGetStringW(HANDLE var, wchar_t* buffer, DWORD size);
LONG WINAPI PlxSetValue(HANDLE var, const PlxValue* value);
LONG WINAPI PlxGetTableDimensions(HANDLE var, DWORD* rows, DWORD* columns);
LONG WINAPI PlxInsertRow(HANDLE var, DWORD index);
LONG WINAPI PlxRemoveRow(HANDLE var, DWORD index);
LONG WINAPI PlxGetCellInt(HANDLE var, DWORD row, DWORD column, LONG* value);
LONG WINAPI PlxGetCellStringA(HANDLE var, DWORD row, DWORD column, char* buffer, DWORD size);
LONG WINAPI PlxGetCellStringW(HANDLE var, DWORD row, DWORD column, wchar_t* buffer, DWORD size);
LONG WINAPI PlxSetCellInt(HANDLE var, DWORD row, DWORD column, LONG value);
LONG WINAPI PlxSetCellStringA(HANDLE var, DWORD row, DWORD column, const char* text);
LONG WINAPI PlxSetCellStringW(HANDLE var, DWORD row, DWORD column, const wchar_t* text);
// The pointer belongs to the object: do not free it, and do not use it after the object's OID is
// set again or the object is closed.
LONG WINAPI BndGetPackedOID(HANDLE object, const void** packed);
LONG WINAPI BndGetPackedOIDSize(const void* packed);
LONG WINAPI BndSetOidFromPackedData(HANDLE object, const void* packed);
LONG WINAPI BndUnpackPolicyGetPackage(HANDLE var, const void* bytes, DWORD size);
// On success the block belongs to the caller, who returns it with BndFreeMemory. The variable
// needs an OID first.
LONG WINAPI BndCreatePolicySetPackage(HANDLE var, void** bytes, DWORD* size);
LONG WINAPI BndFreeMemory(void* bytes);

#ifdef __cplusplus
}
#endif
