// The component's installation folder, named by the host's INI file and kept
// in the registry.
#pragma once
#include <string>

namespace basicmend {

// Registry key below which the component keys ("RegKEy") live, under HKLM.
inline constexpr const char* kProductKey = "Software\\Varnok\\Zelmar";
// Longest "RegKEy" value read (characters, without the terminator).
inline constexpr unsigned kRegKeyChars = 127;
// Bytes read of "InstallationDirectory".
inline constexpr unsigned kInstallDirBytes = 260;

// "InstallationDirectory" of HKLM\Software\Varnok\Zelmar\<RegKEy>, whatever the
// value's type, cut at its first NUL. False when "RegKEy" is empty or missing,
// or the key or value cannot be read.
bool ReadInstallFolder(const char* ini, const char* section, std::string* folder);

}  // namespace basicmend
