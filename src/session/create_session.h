// Controller mode CreateSession: settles the persistent data of a newly
// created session. Returns kExitOk, kExitSkip or kExitRetryAtStartup.
#pragma once
#include <cstdint>

class Session;

uint32_t CreateSession(Session& session);

// A reboot request that a boot has followed since is settled: its marker,
// date and time are made absent one at a time, stopping at the first that
// cannot be stored ("some data cannot be reset").
void ClearRequestAfterReboot(Session& session);
