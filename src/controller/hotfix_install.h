// Hotfix installation: has the package launcher unpack and install the
// selected hotfix and records reboot requests and update-agent restarts.
#pragma once
#include <windows.h>
#include <string>

#include <cstdint>

#include "description/config_xml_handler.h"
#include "session/session.h"

// Mode Install. 0: installed; 1: installation failed or internal error;
// 11038: the update agent was restarted during the step.
uint32_t Install(Session& session);

// Records a reboot request (`marker`: RebootRequest or PostponedRebootRequest)
// made at the given UTC date and time; false when it cannot be stored.
bool RecordRebootRequest(Session& session, SessionItemId marker, int32_t date, int32_t time);

// The reboot request that a hotfix stands for while its launcher installs:
// the one its Reboot field names, so that a controller that never hears the
// launcher's answer leaves a reboot, not a success.
struct AssumedRequest {
  SessionItemId marker = PostponedRebootRequest;
  bool markerStored = false;  // the marker was not present before
  bool dated = false;         // no request stood: date and time are the assumption's
};
// Records the attempt to install `hotfix`: the reboot request it stands for
// (its marker unless present, dated now unless a request stands already,
// whose date and time then stay) and its entry in the processed list, the
// entry last. False when that cannot be stored (logged).
bool RecordAttempt(Session& session, const HotFixRecord& hotfix, AssumedRequest& assumed);
// The launcher answered without asking for a reboot: removes what the
// assumption stored, its marker first; false when that cannot be stored.
bool WithdrawRebootRequest(Session& session, const AssumedRequest& assumed);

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
