// Controller mode CreateSession: settles the persistent data of a newly
// created session. Returns kExitOk, kExitSkip or kExitRetryAtStartup.
#pragma once
#include <cstdint>

class Session;

uint32_t CreateSession(Session& session);
