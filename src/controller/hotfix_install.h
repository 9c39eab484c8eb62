// Hotfix installation: has the package launcher unpack and install the
// selected hotfix and records reboot requests and update-agent restarts.
#pragma once
#include <windows.h>
#include <string>

#include <cstdint>

#include "session/session.h"

// Mode Install. 0: installed; 1: installation failed or internal error;
// 11038: the update agent was restarted during the step.
uint32_t Install(Session& session);

// Records a reboot request (`marker`: RebootRequest or PostponedRebootRequest)
// made at the given UTC date and time; false when it cannot be stored.
bool RecordRebootRequest(Session& session, SessionItemId marker, int32_t date, int32_t time);

// Size of the launcher path buffer, and the most bytes taken from the
// "InstallationDirectory" registry value.
constexpr size_t kLauncherPathChars = 260;
constexpr DWORD kInstallDirMaxBytes = 246;
// Size of the temporary folder buffer, and of the two launcher commands.
constexpr size_t kUnpackFolderChars = 261;
constexpr size_t kUnpackCommandChars = 812;
constexpr size_t kInstallCommandChars = 584;

// "<InstallationDirectory>\kitrun.exe" of the management agent.
// 0, or 87 when the key or the value cannot be read.
DWORD GetLauncherPath(std::string& path);

// Run the launcher; each returns its exit code, 87 when the launcher path
// cannot be read or the command does not fit, or the start error code.
DWORD UnpackHotfix(const std::string& unpackFolder, const std::string& archivePath);
DWORD InstallHotfix(const std::string& unpackFolder);
