// Mode Install: the selected hotfix is marked processed, then the management
// agent's package launcher unpacks its archive into the temporary folder and
// installs the unpacked package.
#include "controller/hotfix_install.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/handles.h"
#include "base/system_text.h"
#include "controller/archive_check.h"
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

// Starts the launcher and waits for it. The launcher's path is given as the
// application name too, so that a path with blanks cannot be taken for a
// shorter program name; the command line stays as formatted.
DWORD RunLauncher(const std::string& launcher, const std::string& command) {
  std::string commandLine = command;  // CreateProcessA may write into it
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(launcher.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | BELOW_NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                      &startup, &info)) {
    return GetLastError();
  }
  unique_handle process(info.hProcess);
  unique_handle thread(info.hThread);
  thread.reset();
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) code = GetLastError();
  return code;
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
  if (GetLauncherPath(launcher) != 0) return ERROR_INVALID_PARAMETER;
  std::string command;
  if (!FormatCommand(kInstallCommandChars, command, "%s /P:%s /OI /Q /NoReboot",
                     launcher.c_str(), unpackFolder.c_str())) {
    return ERROR_INVALID_PARAMETER;
  }
  return RunLauncher(launcher, command);
}

// Date and time go first: a marker is only ever stored with what dates it, so
// that a step that dies half-way never leaves a request that no boot can settle.
bool RecordRebootRequest(Session& session, SessionItemId marker, int32_t date, int32_t time) {
  return session.StoreValue(RebootRequestDate, date) &&
         session.StoreValue(RebootRequestTime, time) && session.StoreMarker(marker);
}

uint32_t Install(Session& session) {
  Log scope("Install", 1);

  if (session.HasItem(InternalError)) {
    LogMessage("internal error detected");
    return kExitFailure;
  }

  HotFixRecord hotfix;
  if (!GetSelectedHotfix(hotfix, session)) {
    LogMessage("can't get selected hotfix, try next time");
    session.SetInternalError();
    return kExitFailure;
  }

  // One attempt per hotfix per run: a processed one was handed to the
  // launcher before (or found installed or not applicable).
  const int32_t index = static_cast<int32_t>(hotfix.Index);
  if (session.IsProcessed(index)) {
    LogMessage("selected hotfix already processed: %s", hotfix.Id.c_str());
    return kExitFailure;
  }

  if (!session.AddProcessed(index)) {
    LogMessage("cannot store updated list of processed hotfixes");
    session.SetInternalError();
    return kExitFailure;
  }

  LogMessage("installing: %s", hotfix.Id.c_str());

  char temp[kUnpackFolderChars] = {};
  DWORD tempLength = GetTempPathA(kUnpackFolderChars, temp);
  if (tempLength == 0 || tempLength >= kUnpackFolderChars ||
      tempLength + 1 + kUnpackFolderNameChars >= kUnpackFolderChars) {
    // 0: the system failed; otherwise the path leaves no room for the
    // unpack folder's "\hotfix-<16 hex digits>".
    LogMessage("cannot obtain temporary folder location");
    session.SetInternalError();
    return kExitFailure;
  }
  const std::string tempFolder(temp, tempLength);
  RemoveUnpackFoldersLeftBehind(session, tempFolder);

  const std::string& archivePath = hotfix.FilePath;
  if (archivePath.size() > kArchivePathMaxChars) {
    // Cutting the path would hand the launcher another file: refuse instead.
    LogMessage("hotfix archive path is longer than %u characters: %s",
               static_cast<unsigned>(kArchivePathMaxChars), archivePath.c_str());
    LogMessage("cannot unpack hotfix");
    session.SetInternalError();
    return kExitFailure;
  }
  // A mismatch is an installation that failed, not a broken run.
  HeldArchive archive;
  if (!CheckArchive(archivePath, hotfix.Hash, archive)) return EndInstallation(session, false);

  OwnedUnpackFolder unpackFolder;
  if (!unpackFolder.Create(tempFolder)) {
    LogMessage("cannot unpack hotfix");
    session.SetInternalError();
    return kExitFailure;
  }
  LogMessage("unpacking hotfix %s to %s", archivePath.c_str(), unpackFolder.Path().c_str());

  const DWORD unpacked = UnpackHotfix(unpackFolder.Path(), archivePath);
  archive.Release();
  if (unpacked != 0) {
    LogMessage("cannot unpack hotfix");
    session.SetInternalError();
    return kExitFailure;
  }

  // A controller that dies while the launcher installs never hears its answer.
  // Until the answer is in, the hotfix counts as asking for a restart that can
  // be postponed: an outcome nobody heard ends in a restart, not in success.
  const bool assumeReboot = !session.HasItem(PostponedRebootRequest);
  if (assumeReboot) {
    int32_t date = 0;
    int32_t time = 0;
    GetSystemDateTime(date, time);
    LogMessage("postponed reboot assumed until the installer ends");
    if (!RecordRebootRequest(session, PostponedRebootRequest, date, time)) {
      LogMessage("cannot store reboot request");
      session.SetInternalError();
      return kExitFailure;
    }
  }

  bool success = false;
  // The assumed request stays when it is the one the installer asked for, or
  // when it stands in for one that could not be stored.
  bool keepAssumed = false;
  DWORD result = InstallHotfix(unpackFolder.Path());
  if (result == 0) {
    success = true;
  } else if (result == kLauncherRebootRequired) {
    LogMessage("hotfix installer requested reboot");
    unpackFolder.KeepForReboot();
    success = true;
    int32_t date = 0;
    int32_t time = 0;
    GetSystemDateTime(date, time);
    LogMessage("reboot request date: %d, time: %d", date, time);
    SessionItemId marker;
    if (hotfix.Reboot != 0) {
      LogMessage("reboot cannot be postponed");
      marker = RebootRequest;
    } else {
      LogMessage("this hotfix can postpone reboot");
      marker = PostponedRebootRequest;
    }
    if (!RecordRebootRequest(session, marker, date, time)) {
      LogMessage("cannot store reboot request");
      session.SetInternalError();
      success = false;
      keepAssumed = true;
    }
    if (marker == PostponedRebootRequest) keepAssumed = true;
  } else {
    LogMessage("Hotfix installation failed; kitrunner returned: %d", static_cast<int>(result));
  }
  // The answer is in: the assumed request goes, after the one the installer
  // asked for (if any) is stored.
  if (assumeReboot && !keepAssumed) {
    if (!session.StoreAbsent(PostponedRebootRequest))
      LogMessage("cannot reset assumed reboot request");
  }

  return EndInstallation(session, success);
}
