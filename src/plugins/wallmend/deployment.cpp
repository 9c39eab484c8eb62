// IU_PostUpdate: the new drivers, and on older systems the admission plug-in,
// moved from the update folder to where they are loaded.
#include <cstdlib>

#include "base/system_api.h"
#include "base/system_text.h"
#include "base/utils.h"
#include "plugins/wallmend/instkit_api.h"
#include "plugins/wallmend/wallmend.h"

using namespace wallmend;

namespace wallmend {
namespace {

// The system folder, the buffer grown once when the first query reports a
// longer path. Empty when it cannot be determined.
std::string SystemFolder() {
  const auto query = [](char* buffer, DWORD size) { return g_systemQueries.getSystemDirectory(buffer, size); };
  std::string folder;
  if (!GrownText(MAX_PATH, query, folder)) return {};
  return folder;
}

// "CommonProgramFiles" from the environment; empty when unset.
std::string CommonProgramFiles() {
  return SizedText(
      [](char* buffer, DWORD size) { return GetEnvironmentVariableA("CommonProgramFiles", buffer, size); });
}

// WOW64 file-system redirection switched off for this thread while the object
// lives, when the process runs under WOW64. The functions are looked up at run
// time: older systems lack them.
class RedirectionOff {
 public:
  RedirectionOff() {
    using IsWow64Process_fn = BOOL(WINAPI*)(HANDLE, BOOL*);
    using Disable_fn = BOOL(WINAPI*)(void**);
    BOOL wow64 = FALSE;
    const auto isWow64 = SystemFunction<IsWow64Process_fn>("kernel32.dll", "IsWow64Process");
    if (!isWow64 || !isWow64(GetCurrentProcess(), &wow64) || !wow64) return;
    const auto disable = SystemFunction<Disable_fn>("kernel32.dll", "Wow64DisableWow64FsRedirection");
    revert_ = SystemFunction<Revert_fn>("kernel32.dll", "Wow64RevertWow64FsRedirection");
    if (!disable || !revert_) return;
    off_ = disable(&previous_) != FALSE;
  }
  ~RedirectionOff() {
    if (off_) revert_(previous_);
  }
  RedirectionOff(const RedirectionOff&) = delete;
  RedirectionOff& operator=(const RedirectionOff&) = delete;

 private:
  using Revert_fn = BOOL(WINAPI*)(void*);
  Revert_fn revert_ = nullptr;
  void* previous_ = nullptr;
  bool off_ = false;
};

// The admission plug-in, when the update brings one, moved into the Cisco
// Trust Agent's plug-in folder. False with the last error code set.
bool MoveAdmissionPlugin(const std::string& updateFolder) {
  const std::string plugin = updateFolder + "\\admitplug.dll";
  if (!PathExists(plugin)) return true;
  std::string common = CommonProgramFiles();
  if (common.empty()) {
    SetLastErrorCode(kErrorCiscoFolder);
    return false;
  }
  return CopyAndRemove(plugin, nullptr, common + "\\Cisco Systems\\CiscoTrustAgent\\Plugins\\Install\\admitplug.dll");
}

}  // namespace

bool CopyAndRemove(const std::string& source, bool* copied, const std::string& target) {
  if (!PathExists(source)) return true;
  DWORD options = 1;
  DWORD result = 0;
  // A library that could not be bound fails the copy with the binding's code
  // instead of letting the failure escape into the host.
  switch (GuardedLibraryCall([&] { result = INSTKIT_CopyFileEx(source.c_str(), target.c_str(), 0, &options); },
                             nullptr)) {
    case kGuardedCallOk: break;
    case kGuardedCallFunctionNotFound: SetLastErrorCode(kErrorInstkitFunction); return false;
    default: SetLastErrorCode(kErrorLoadInstkit); return false;
  }
  if (result != 0) {
    SetLastErrorCode(kErrorCopyFailed);
    return false;
  }
  if (copied) *copied = true;
  DeleteFileA(source.c_str());
  return true;
}

}  // namespace wallmend

extern "C" int WINAPI IU_PostUpdate(const char*, const char*, int* rebootFlag) {
  OSVERSIONINFOA os{};
  os.dwOSVersionInfoSize = sizeof(os);  // the 148-byte record
  if (!g_systemQueries.getVersion(&os)) {
    SetLastErrorCode(kErrorOsVersion);
    return 0;
  }
  char directory[kInstallDirBytes];
  int productMajor = 0;
  if (!ReadFirewallInstallInfo(directory, sizeof(directory), productMajor)) {
    SetLastErrorCode(kErrorInstallDir);
    return 0;
  }
  const std::string updateFolder = std::string(directory) + "\\wallmend.tmp";
  const std::string system = SystemFolder();
  if (system.empty()) {
    SetLastErrorCode(kErrorSystemFolder);
    return 0;
  }
  const std::string drivers = system + "\\drivers";
  bool copied = false;

  if (os.dwMajorVersion >= 6) {
    bool moved;
    {
      RedirectionOff redirection;  // the drivers go to the native system folder
      moved = CopyAndRemove(updateFolder + "\\vista\\hostwall.sys", &copied, drivers + "\\hostwall.sys") &&
              CopyAndRemove(updateFolder + "\\vista\\pktfilt.sys", &copied, drivers + "\\pktfilt.sys");
    }
    return moved ? 1 : 0;
  }

  const bool done =
      CopyAndRemove(updateFolder + "\\winnt\\hostwall.sys", &copied, drivers + "\\hostwall.sys") &&
      CopyAndRemove(updateFolder + "\\winnt\\netshim5.sys", &copied, drivers + "\\netshim5.sys") &&
      MoveAdmissionPlugin(updateFolder);
  if (done && productMajor >= 6) NotifyFirewallPolicy();  // its outcome does not change ours
  // A driver moved by this call needs the restart, whatever failed after it:
  // a retry finds the driver in place and would not ask again.
  if (copied && rebootFlag) *rebootFlag = 1;
  return done ? 1 : 0;
}
