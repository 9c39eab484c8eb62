/*
 * Turns a binding record into a function address, loading the library on demand and keeping its
 * module handle in the shared DelayLoadedLibrary. Thunks come in through BindDelayImport, which
 * reports a bad record, a missing library or a missing function by throwing BindingFailure.
 * ReportBindingFailure maps that exception to a small result code, and EnsureAgentLibrariesLoaded
 * relies on it to try both agent libraries and remember each success in a plain flag.
 */
#include "agentlink/core/delay_load.h"

#include "agentlink/core/agent_api.h"
#include "agentlink/core/kavo_trace.h"
#include "base/handles.h"
#include "base/system_text.h"

namespace {

HMODULE LoadFromPath(const std::string& path) {
  // With a full path, this flag makes Windows look for the library's own dependencies in the
  // library's folder instead of the executable's.
  return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The path recorded for `fileName` under kDelayLoadingKey; empty for none.
std::string RegisteredLibraryPath(const char* fileName) {
  unique_hkey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDelayLoadingKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return {};
  // A path counts only when it fits MAX_PATH with its terminator.
  std::string path;
  DWORD type = 0;
  if (!ReadRegValueText(key.get(), fileName, MAX_PATH, path, &type) || type != REG_SZ) return {};
  if (path.size() > MAX_PATH - 1) return {};
  return path;
}

// Flags of EnsureAgentLibrariesLoaded.
bool g_policyLibraryBound = false;
bool g_messagingLibraryBound = false;

// Binds one agent library by a guarded call of its `initialize` function
// unless it is `bound` already, and traces how that went under `name`.
template <typename Fn>
void BindAgentLibrary(Fn initialize, const char* name, bool& bound) {
  if (bound) return;
  switch (GuardedLibraryCall(initialize, nullptr)) {
    case kGuardedCallOk:
      KavoTrace("%s loaded", name);
      bound = true;
      break;
    case kGuardedCallLibraryNotFound:
      KavoTrace("Error delay-loading %s", name);
      break;
    case kGuardedCallFunctionNotFound:
      KavoTrace("Error delay-loading %s / function missing", name);
      break;
    // An invalid record is not traced; the flag stays false, so the next call tries again.
    default:
      break;
  }
}

}  // namespace

HMODULE LoadAgentLibrary(const char* fileName) {
  std::string exe = ExecutablePath();
  size_t slash = exe.find_last_of('\\');
  if (slash != std::string::npos) {
    HMODULE module = LoadFromPath(exe.substr(0, slash + 1) + fileName);
    if (module != nullptr) return module;
  }
  std::string registered = RegisteredLibraryPath(fileName);
  if (!registered.empty()) return LoadFromPath(registered);
  return nullptr;
}

void* BindDelayImport(const DelayImport& record) {
  // Built before any check so that each failure below can name the function; ordinal 7 without a
  // name becomes "#7".
  std::string functionName =
      record.name != nullptr ? std::string(record.name) : "#" + std::to_string(record.ordinal);
  DelayLoadedLibrary* library = record.library;
  if (!record.valid || library == nullptr)
    throw BindingFailure(kDelayLoadInvalidRecord, library != nullptr ? library->fileName : "", functionName, 0);

  // Exchanging null for null never changes the handle, so this is an atomic read.
  HMODULE module = reinterpret_cast<HMODULE>(
      InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&library->module), nullptr, nullptr));
  if (module == nullptr) {
    HMODULE loaded = library->load(library->fileName);
    if (loaded == nullptr) throw BindingFailure(kDelayLoadModNotFound, library->fileName, functionName, GetLastError());
    HMODULE previous = reinterpret_cast<HMODULE>(InterlockedExchangePointer(
        reinterpret_cast<void* volatile*>(&library->module), reinterpret_cast<void*>(loaded)));
    // Another thread bound the same library meanwhile: keep one reference.
    if (previous == loaded) FreeLibrary(loaded);
    module = loaded;
  }
  // GetProcAddress takes an ordinal as a pointer whose value is the number itself.
  FARPROC address = GetProcAddress(
      module, record.name != nullptr ? record.name : reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(record.ordinal)));
  if (address == nullptr) throw BindingFailure(kDelayLoadProcNotFound, library->fileName, functionName, GetLastError());
  return reinterpret_cast<void*>(address);
}

int ReportBindingFailure(const BindingFailure& failure, DelayLoadInfo* info) {
  int result = kGuardedCallInvalidRecord;
  if (failure.code == kDelayLoadModNotFound) result = kGuardedCallLibraryNotFound;
  if (failure.code == kDelayLoadProcNotFound) result = kGuardedCallFunctionNotFound;
  if (info != nullptr) {
    info->result = result;
    CopyToBuffer(failure.library, info->libraryName, sizeof info->libraryName);
    // For the other results functionName keeps whatever the caller had in it.
    if (result == kGuardedCallFunctionNotFound)
      CopyToBuffer(failure.function, info->functionName, sizeof info->functionName);
  }
  return result;
}

bool EnsureAgentLibrariesLoaded() {
  BindAgentLibrary(PlxInitLibrary, "ZORTAPI.DLL", g_policyLibraryBound);
  // Runs even when the policy library failed, so one missing library does not keep the other from
  // being bound.
  BindAgentLibrary(KAVODelayLoadInitialize, "KAVO32.DLL", g_messagingLibraryBound);
  return g_policyLibraryBound && g_messagingLibraryBound;
}
