// Controller mode CreateSession: settles the persistent data of a newly
// created session. Returns kExitOk, kExitSkip or kExitRetryAtStartup.
#pragma once

class Session;

int CreateSession(Session& session);
