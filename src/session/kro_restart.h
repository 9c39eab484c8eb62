// Update-agent (kroagent.exe) instances: the one among this process's
// ancestors and the one registered in the session key ("kro_pid",
// "kro_date", "kro_time"). An instance is (process id, UTC creation date
// yyyymmdd, UTC creation time hhmmssmmm).
#pragma once
#include <windows.h>
#include <cstdint>

inline constexpr char kKroImageName[] = "kroagent.exe";
// The parent and up to nine further ancestors are examined.
inline constexpr int kKroSearchDepth = 10;

// Nearest kroagent.exe among the ancestors; outs written only on success.
bool FindParentKro(DWORD& pid, int32_t& date, int32_t& time);
// Stores the triple; after a failed write all three values are deleted.
bool WriteKroInfo(DWORD pid, int32_t date, int32_t time);
// Reads the registered triple; false if any of the three is missing.
bool ReadKroInfo(DWORD& pid, int32_t& date, int32_t& time);
