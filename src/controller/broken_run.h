// The end of a controller mode whose run cannot go on: the failure is logged
// in the mode's words, the run is marked broken (item InternalError) so that
// selection and installation refuse to go on, and the step fails.
#pragma once
#include <cstdint>

class Session;

// Logs `failure`, marks the run broken and gives kExitFailure.
uint32_t BrokenRun(Session& session, const char* failure);
