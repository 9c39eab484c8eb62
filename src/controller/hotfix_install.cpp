// Mode Install: the selected hotfix's archive is checked against its Hash, the
// management agent's package launcher unpacks it into a folder of this step's
// own under the temporary folder, the attempt is recorded, and the launcher
// installs the unpacked package.
#include "controller/hotfix_install.h"

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/handles.h"
#include "base/system_text.h"
#include "controller/archive_check.h"
#include "controller/broken_run.h"
#include "controller/hotfix_selection.h"
#include "controller/unpack_folder.h"
#include "description/config_xml_handler.h"
#include "base/exit_codes.h"
#include "session/session.h"
#include "base/tracelog.h"
#include "base/utils.h"

namespace {

constexpr char kAgentKeyPath[] = "SOFTWARE\\Varnok\\Zelmar\\Management Agent";
constexpr char kInstallDirValue[] = "InstallationDirectory";
constexpr char kLauncherName[] = "\\kitrun.exe";
// Longest archive path taken from the description.
constexpr size_t kArchivePathMaxChars = 260;
// The launcher's install result that asks for a reboot.
constexpr DWORD kLauncherRebootRequired = 15;

// Formats a launcher command into a buffer of `bufferChars` characters
// (terminator included); false when it does not fit.
bool FormatCommand(size_t bufferChars, std::string& command, const char* format, ...)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 3, 4)));
bool FormatCommand(size_t bufferChars, std::string& command, const char* format, ...) {
  std::vector<char> buffer(bufferChars);
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= bufferChars) return false;
  command.assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

// Starts the launcher with the given creation flags besides the two it always
// has. The launcher's path is given as the application name too, so that a
// path with blanks cannot be taken for a shorter program name; the command
// line stays as formatted. 0, or the system's error code.
DWORD StartLauncher(const std::string& launcher, const std::string& command, DWORD flags,
                    unique_handle& process, unique_handle& thread) {
  std::string commandLine = command;  // CreateProcessA may write into it
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(launcher.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | BELOW_NORMAL_PRIORITY_CLASS | flags, nullptr, nullptr,
                      &startup, &info)) {
    return GetLastError();
  }
  process.reset(info.hProcess);
  thread.reset(info.hThread);
  return 0;
}

// Waits for the launcher's end: its exit code, or the system's error code.
DWORD LauncherExitCode(const unique_handle& process) {
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) code = GetLastError();
  return code;
}

// Starts the launcher and waits for it.
DWORD RunLauncher(const std::string& launcher, const std::string& command) {
  unique_handle process;
  unique_handle thread;
  const DWORD error = StartLauncher(launcher, command, 0, process, thread);
  if (error != 0) return error;
  thread.reset();
  return LauncherExitCode(process);
}

// A launcher held before its first instruction until Run: a controller that
// dies before it lets the launcher go leaves one that never runs, so that
// what the controller stores before letting it go is never missing for a
// launcher that ran.
class HeldLauncher {
 public:
  DWORD Start(const std::string& launcher, const std::string& command) {
    return StartLauncher(launcher, command, CREATE_SUSPENDED, process_, thread_);
  }
  // Lets the launcher run and waits for its end: its exit code, or the
  // system's error code.
  DWORD Run() {
    if (ResumeThread(thread_.get()) == static_cast<DWORD>(-1)) {
      const DWORD error = GetLastError();
      Discard();
      return error;
    }
    thread_.reset();
    const DWORD code = LauncherExitCode(process_);
    process_.reset();
    return code;
  }
  // Ends a launcher that was never let go.
  void Discard() {
    if (!process_) return;
    TerminateProcess(process_.get(), ERROR_CANCELLED);
    WaitForSingleObject(process_.get(), INFINITE);
    process_.reset();
    thread_.reset();
  }
  ~HeldLauncher() { Discard(); }

 private:
  unique_handle process_;
  unique_handle thread_;
};

// The install command, or 87 when the launcher path cannot be read or the
// command does not fit.
DWORD InstallCommand(const std::string& unpackFolder, std::string& launcher, std::string& command) {
  if (GetLauncherPath(launcher) != 0) return ERROR_INVALID_PARAMETER;
  if (!FormatCommand(kInstallCommandChars, command, "%s /P:%s /OI /Q /NoReboot",
                     launcher.c_str(), unpackFolder.c_str())) {
    return ERROR_INVALID_PARAMETER;
  }
  return 0;
}

// The end of every installation that reached the launcher's turn: an update
// agent restarted meanwhile is recorded, then the outcome is told.
uint32_t EndInstallation(Session& session, bool success) {
  if (Session::CheckKroRestart()) {
    LogMessage("KRO restart detected, exit");
    if (!session.StoreMarker(KroRestart)) LogMessage("cannot set KRO restart flag");
    return kExitSkip;
  }

  if (success) {
    LogMessage("installed successfully");
    return kExitOk;
  }
  LogMessage("installation failed");
  return kExitFailure;
}

// An archive that is not the packed one fails its hotfix without a launcher:
// the hotfix is processed, so that the run goes on with the others and its
// final check reports the failure.
uint32_t FailUnverifiedArchive(Session& session, const HotFixRecord& hotfix) {
  if (!session.AddProcessed(static_cast<int32_t>(hotfix.Index)))
    return BrokenRun(session, "cannot store updated list of processed hotfixes");
  return EndInstallation(session, false);
}

// The selected hotfix, when this step may install it: the run is not broken,
// the description gives the stored selection, and the run has not tried it.
bool SelectionToInstall(Session& session, HotFixRecord& hotfix) {
  if (session.HasItem(InternalError)) {
    LogMessage("internal error detected");
    return false;
  }
  if (!GetSelectedHotfix(hotfix, session)) {
    LogMessage("can't get selected hotfix, try next time");
    // No selection stored: the step that was to make one ended before it did
    // (an update agent that took a killed selection for done). Nothing is
    // broken, and the next selection decides. A stored selection that the
    // description cannot give is a broken run.
    if (session.HasItem(SelectedHotfixIndex)) session.SetInternalError();
    return false;
  }
  // One attempt per hotfix per run: a processed one was handed to the
  // launcher before (or found installed or not applicable).
  if (session.IsProcessed(static_cast<int32_t>(hotfix.Index))) {
    LogMessage("selected hotfix already processed: %s", hotfix.Id.c_str());
    return false;
  }
  return true;
}

// The temporary folder, with its trailing backslash; false when the system
// fails (0), or when the path leaves no room for the unpack folder's
// "\hotfix-<16 hex digits>".
bool TemporaryFolder(std::string& folder) {
  char temp[kUnpackFolderChars] = {};
  const DWORD length = GetTempPathA(kUnpackFolderChars, temp);
  if (length == 0 || length >= kUnpackFolderChars ||
      length + 1 + kUnpackFolderNameChars >= kUnpackFolderChars) {
    return false;
  }
  folder.assign(temp, length);
  return true;
}

// Cutting a path too long would hand the launcher another file: it is
// refused instead (logged).
bool ArchivePathUsable(const std::string& archivePath) {
  if (archivePath.size() <= kArchivePathMaxChars) return true;
  LogMessage("hotfix archive path is longer than %u characters: %s",
             static_cast<unsigned>(kArchivePathMaxChars), archivePath.c_str());
  return false;
}

// The launcher unpacks the checked archive into a new unpack folder of this
// step's own; the archive is held until the unpack run has ended.
bool Unpack(const std::string& tempFolder, const std::string& archivePath, HeldArchive& archive,
            OwnedUnpackFolder& unpackFolder) {
  if (!unpackFolder.Create(tempFolder)) return false;
  LogMessage("unpacking hotfix %s to %s", archivePath.c_str(), unpackFolder.Path().c_str());
  const DWORD unpacked = UnpackHotfix(unpackFolder.Path(), archivePath);
  archive.Release();
  return unpacked == 0;
}

// The install run, its attempt recorded while the launcher is held: a step
// that dies before the record leaves a launcher that never runs and a hotfix
// that the run can still install, one that dies after it a hotfix installed
// once. A controller that dies while the launcher installs never hears its
// answer: until the answer is in, the hotfix stands for the reboot it may ask
// for, so that an outcome nobody heard ends in a reboot, not a success.
// The launcher's answer (or the error that kept it from running); nothing
// when the attempt cannot be recorded, the run then marked broken.
std::optional<DWORD> InstallHeld(Session& session, const HotFixRecord& hotfix,
                                 const std::string& unpackFolder, AssumedRequest& assumed) {
  std::string launcher;
  std::string command;
  HeldLauncher held;
  DWORD result = InstallCommand(unpackFolder, launcher, command);
  if (result == 0) result = held.Start(launcher, command);
  if (!RecordAttempt(session, hotfix, assumed)) {
    held.Discard();
    session.SetInternalError();
    return std::nullopt;
  }
  if (result == 0) result = held.Run();
  return result;
}

// Whether the launcher's answer is an installation; one that asks for a
// reboot keeps the unpack folder for it.
bool AnswerInstalled(const Session& session, const HotFixRecord& hotfix, DWORD result,
                     OwnedUnpackFolder& unpackFolder) {
  if (result == 0) return true;
  if (result != kLauncherRebootRequired) {
    LogMessage("Hotfix installation failed; kitrunner returned: %d", static_cast<int>(result));
    return false;
  }
  LogMessage("hotfix installer requested reboot");
  unpackFolder.KeepForReboot();
  LogMessage("reboot request date: %d, time: %d",
             static_cast<int>(session.ItemValue(RebootRequestDate)),
             static_cast<int>(session.ItemValue(RebootRequestTime)));
  LogMessage(hotfix.Reboot != 0 ? "reboot cannot be postponed" : "this hotfix can postpone reboot");
  return true;
}

// The step's answer to the launcher's. No reboot asked: what the assumption
// stored goes. The request asked for is the one assumed, stored before the
// launcher ran.
uint32_t TellAnswer(Session& session, const HotFixRecord& hotfix, const AssumedRequest& assumed,
                    DWORD result, OwnedUnpackFolder& unpackFolder) {
  const bool success = AnswerInstalled(session, hotfix, result, unpackFolder);
  if (result != kLauncherRebootRequired && !WithdrawRebootRequest(session, assumed))
    LogMessage("cannot reset assumed reboot request");
  return EndInstallation(session, success);
}

}  // namespace

DWORD GetLauncherPath(std::string& path) {
  unique_hkey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAgentKeyPath, 0, KEY_QUERY_VALUE, key.put()) !=
      ERROR_SUCCESS) {
    return ERROR_INVALID_PARAMETER;
  }
  // At most 246 bytes of the value are read, whatever its type and whether
  // its data ends in a NUL; with the launcher's name the path must fit 260.
  std::string folder;
  if (!ReadRegValueText(key.get(), kInstallDirValue, kInstallDirMaxBytes, folder)) {
    return ERROR_INVALID_PARAMETER;
  }
  key.reset();
  if (folder.size() + sizeof(kLauncherName) > kLauncherPathChars) return ERROR_INVALID_PARAMETER;
  path = folder + kLauncherName;
  return 0;
}

DWORD UnpackHotfix(const std::string& unpackFolder, const std::string& archivePath) {
  std::string launcher;
  if (GetLauncherPath(launcher) != 0) return ERROR_INVALID_PARAMETER;
  std::string command;
  if (!FormatCommand(kUnpackCommandChars, command, "%s /J:%s /D:%s /E", launcher.c_str(),
                     archivePath.c_str(), unpackFolder.c_str())) {
    return ERROR_INVALID_PARAMETER;
  }
  return RunLauncher(launcher, command);
}

DWORD InstallHotfix(const std::string& unpackFolder) {
  std::string launcher;
  std::string command;
  const DWORD error = InstallCommand(unpackFolder, launcher, command);
  return error != 0 ? error : RunLauncher(launcher, command);
}

// Date and time go first: a marker is only ever stored with what dates it, so
// that a step that dies half-way never leaves a request that no boot can settle.
bool RecordRebootRequest(Session& session, SessionItemId marker, int32_t date, int32_t time) {
  return session.StoreValue(RebootRequestDate, date) &&
         session.StoreValue(RebootRequestTime, time) && session.StoreMarker(marker);
}

bool RecordAttempt(Session& session, const HotFixRecord& hotfix, AssumedRequest& assumed) {
  assumed.marker = hotfix.Reboot != 0 ? RebootRequest : PostponedRebootRequest;
  assumed.markerStored = !session.HasItem(assumed.marker);
  // A request that stands keeps its date and time: no store of one value at a
  // time could replace them without a moment that holds the date of one
  // request with the time of the other.
  const bool standing = session.HasItem(RebootRequest) || session.HasItem(PostponedRebootRequest);
  assumed.dated = assumed.markerStored && !standing;
  if (assumed.markerStored) {
    LogMessage(assumed.marker == RebootRequest
                   ? "reboot that cannot be postponed assumed until the installer ends"
                   : "postponed reboot assumed until the installer ends");
  }
  if (assumed.dated) {
    int32_t date = 0;
    int32_t time = 0;
    GetSystemDateTime(date, time);
    if (!session.StoreValue(RebootRequestDate, date) ||
        !session.StoreValue(RebootRequestTime, time)) {
      LogMessage("cannot store reboot request");
      return false;
    }
  }
  // The marker goes with the hotfix's entry in the processed list, in one
  // store: the list comes last in it.
  if (assumed.markerStored) session.items[assumed.marker] = {true, 0};
  if (!session.AddProcessed(static_cast<int32_t>(hotfix.Index))) {
    LogMessage("cannot store updated list of processed hotfixes");
    return false;
  }
  return true;
}

bool WithdrawRebootRequest(Session& session, const AssumedRequest& assumed) {
  if (!assumed.markerStored) return true;
  // One store, in the order of the items: the marker goes before its date
  // and time.
  session.ClearItem(assumed.marker);
  if (assumed.dated) {
    session.ClearItem(RebootRequestDate);
    session.ClearItem(RebootRequestTime);
  }
  return session.WriteData();
}

uint32_t Install(Session& session) {
  Log scope("Install", 1);
  HotFixRecord hotfix;
  if (!SelectionToInstall(session, hotfix)) return kExitFailure;
  LogMessage("installing: %s", hotfix.Id.c_str());

  std::string tempFolder;
  if (!TemporaryFolder(tempFolder)) return BrokenRun(session, "cannot obtain temporary folder location");
  RemoveUnpackFoldersLeftBehind(session, tempFolder);

  if (!ArchivePathUsable(hotfix.FilePath)) return BrokenRun(session, "cannot unpack hotfix");
  // A mismatch is an installation that failed, not a broken run.
  HeldArchive archive;
  if (!CheckArchive(hotfix.FilePath, hotfix.Hash, archive)) return FailUnverifiedArchive(session, hotfix);
  OwnedUnpackFolder unpackFolder;
  if (!Unpack(tempFolder, hotfix.FilePath, archive, unpackFolder))
    return BrokenRun(session, "cannot unpack hotfix");

  AssumedRequest assumed;
  const std::optional<DWORD> result = InstallHeld(session, hotfix, unpackFolder.Path(), assumed);
  if (!result) return kExitFailure;
  return TellAnswer(session, hotfix, assumed, *result, unpackFolder);
}
