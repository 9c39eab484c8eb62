// Lazy binding of outside libraries, function by function, on first call.
//
// Each imported function is a function-pointer slot (agent_api.h) that first
// holds a thunk. On its first call the thunk loads the library, looks the
// function up, stores the address into the slot (later calls go straight to
// it) and forwards the call. A library or function that cannot be bound throws
// BindingFailure; GuardedLibraryCall turns that into a result code. A library
// once bound stays loaded for the life of the process.
//
// Other libraries can be bound the same way (see PW_DELAY_IMPORT below).
#pragma once
#include <windows.h>
#include <cstdint>
#include <cstring>
#include <string>

constexpr DWORD kDelayLoadInvalidRecord = 0xC06D0057;  // invalid binding record
constexpr DWORD kDelayLoadModNotFound = 0xC06D007E;    // library not found
constexpr DWORD kDelayLoadProcNotFound = 0xC06D007F;   // function not found

// Thrown by a thunk when its library or function cannot be bound. Caught only
// by GuardedLibraryCall (and by the agent link's own guards).
class BindingFailure {
 public:
  BindingFailure(DWORD code, std::string library, std::string function, DWORD lastError)
      : code(code), library(std::move(library)), function(std::move(function)), lastError(lastError) {}
  DWORD code;            // one of kDelayLoad*
  std::string library;   // file name as the program names it ("KAVO32.dll")
  std::string function;  // function name, or "#<ordinal>"
  DWORD lastError;       // GetLastError() of the failed load or lookup
};

// One lazily bound library: its file name, how it is found, and its module
// handle (null until bound; written with an atomic exchange).
struct DelayLoadedLibrary {
  const char* fileName;
  HMODULE (*load)(const char* fileName);
  HMODULE module;
};

// The binding record of one imported function.
struct DelayImport {
  DelayLoadedLibrary* library;
  const char* name;   // null: by ordinal
  WORD ordinal;
  bool valid;         // false: binding throws kDelayLoadInvalidRecord
};

// Binds one function: loads the library when needed, looks the function up and
// returns its address. Throws BindingFailure.
void* BindDelayImport(const DelayImport& record);

template <typename Fn, Fn* Slot, const DelayImport& Record>
struct DelayThunk;
template <typename Ret, typename... Args, Ret(WINAPI** Slot)(Args...), const DelayImport& Record>
struct DelayThunk<Ret(WINAPI*)(Args...), Slot, Record> {
  static Ret WINAPI Call(Args... args) {
    void* address = BindDelayImport(Record);
    InterlockedExchangePointer(reinterpret_cast<void* volatile*>(Slot), address);
    return reinterpret_cast<Ret(WINAPI*)(Args...)>(address)(args...);
  }
};

// Defines the slot `name` (declared before as `extern name##_fn name;`) of a
// function of `library` (a DelayLoadedLibrary), initialised with its thunk.
#define PW_DELAY_IMPORT(library, name)                                      \
  constexpr DelayImport kDelayImport_##name{&(library), #name, 0, true};     \
  name##_fn name = &DelayThunk<name##_fn, &name, kDelayImport_##name>::Call
// The thunk of a slot, to put it back after a test stored a fake.
#define PW_DELAY_THUNK(name) (&DelayThunk<name##_fn, &name, kDelayImport_##name>::Call)

// The two agent libraries.
extern DelayLoadedLibrary g_kavoLibrary;  // "KAVO32.dll"
extern DelayLoadedLibrary g_zortLibrary;  // "ZORTAPI.dll"

// Registry key (HKEY_LOCAL_MACHINE) with one string value per agent library,
// named by its file name, holding the library's full path.
constexpr const char kDelayLoadingKey[] = "Software\\Varnok\\Zelmar\\delay loading";

// Loads an agent library: first beside the running executable (for a plug-in
// that is the host program's folder), then from the path in kDelayLoadingKey
// (an empty path or one longer than 259 characters counts as no path). Null
// when neither loads.
HMODULE LoadAgentLibrary(const char* fileName);

// Filled by GuardedLibraryCall on a binding failure.
struct DelayLoadInfo {
  int32_t result;              // as returned
  char libraryName[32];        // terminated; a longer name is cut
  char functionName[1024];     // terminated; a longer name is cut
};

// Results of GuardedLibraryCall.
constexpr int kGuardedCallOk = 0;
constexpr int kGuardedCallLibraryNotFound = 1;
constexpr int kGuardedCallFunctionNotFound = 2;
constexpr int kGuardedCallInvalidRecord = 3;

// The result (1, 2 or 3) for a binding failure, stored into info when given.
int ReportBindingFailure(const BindingFailure& failure, DelayLoadInfo* info);

// Calls `function` without arguments (its own result is ignored) and gives 0
// when it ran, 1 library not found, 2 function not found, 3 invalid binding
// record. Any other exception passes on unchanged; info is left untouched on 0.
template <typename Fn>
int GuardedLibraryCall(Fn function, DelayLoadInfo* info) {
  try {
    function();
  } catch (const BindingFailure& failure) {
    return ReportBindingFailure(failure, info);
  }
  return kGuardedCallOk;
}

// Binds both agent libraries (policy library first, then the messaging
// library) through guarded calls of PlxInitLibrary and KAVODelayLoadInitialize.
// A library that failed is tried again on the next call; one that was bound is
// not called again. true when both are bound.
bool EnsureAgentLibrariesLoaded();
