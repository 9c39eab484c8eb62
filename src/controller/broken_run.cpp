#include "controller/broken_run.h"

#include "base/exit_codes.h"
#include "base/tracelog.h"
#include "session/session.h"

uint32_t BrokenRun(Session& session, const char* failure) {
  LogMessage("%s", failure);
  session.SetInternalError();
  return kExitFailure;
}
