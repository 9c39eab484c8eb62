// Reboot detection: was the machine booted at or after the recorded request?
#pragma once
#include <cstdint>

class Session;

// UTC date (yyyymmdd) and time (hhmmss) of the last boot: now minus the
// "System Up Time" performance counter. Writes nothing to the trace log.
bool GetLastBootDateTime(int32_t& date, int32_t& time);
// True when a (postponed) reboot request with date and time is recorded and
// the last boot was at or after it.
bool IsRebootAfterRequest(const Session& session);
