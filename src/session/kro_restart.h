// Update-agent (kroagent.exe) instances: the one among this process's
// ancestors and the one registered in the session key ("kro_pid",
// "kro_date", "kro_time"), each a ProcessIdentity.
#pragma once
#include "base/utils.h"

inline constexpr char kKroImageName[] = "kroagent.exe";
// The parent and up to nine further ancestors are examined.
inline constexpr int kKroSearchDepth = 10;

// Nearest kroagent.exe among the ancestors; outs written only on success.
bool FindParentKro(ProcessIdentity& kro);
// Stores the instance; after a failed write all three values are deleted.
bool WriteKroInfo(const ProcessIdentity& kro);
// Reads the registered instance; false if any of the three values is missing.
bool ReadKroInfo(ProcessIdentity& kro);
