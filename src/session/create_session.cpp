// Controller mode CreateSession.
#include "session/create_session.h"

#include "base/exit_codes.h"
#include "session/reboot.h"
#include "session/session.h"
#include "base/tracelog.h"

void ClearRequestAfterReboot(Session& session) {
  if (!IsRebootAfterRequest(session)) return;
  LogMessage("clean up persistent data after reboot");
  for (SessionItemId id : {RebootRequest, PostponedRebootRequest, RebootRequestDate,
                           RebootRequestTime}) {
    const bool wasPresent = session.HasItem(id);
    if (!session.StoreAbsent(id)) {
      LogMessage("some data cannot be reset");
      // The item was not cleared from the store: keep it as it was, so that
      // a request still recorded stops the run (and one that was not
      // recorded does not).
      session.items[id].present = wasPresent;
      break;
    }
  }
}

uint32_t CreateSession(Session& session) {
  Log scope("CreateSession", 1);
  constexpr uint32_t kRetry = kExitRetryAtStartup;

  if (!session.isCreated) {
    LogMessage("session was not created just opened, cannot continue");
    return kRetry;
  }

  if (session.configChanged) {
    LogMessage("config.xml has changed from (%s, %s) to (%s, %s)", session.curConfigVersion.c_str(),
               session.curConfigId.c_str(), session.newConfigVersion.c_str(),
               session.newConfigId.c_str());
    LogMessage("reset expired persistent data");
    if (!session.DropProcessed()) {
      LogMessage("cannot reset list of processed hotfixes");
      return kRetry;
    }
  } else {
    LogMessage("config: (%s, %s)", session.curConfigVersion.c_str(), session.curConfigId.c_str());
  }

  ClearRequestAfterReboot(session);

  if (session.HasItem(KroRestart)) {
    LogMessage("renew session after KRO restart");
    if (!session.StoreAbsent(KroRestart)) {
      LogMessage("cannot reset KRO restart flag");
      return kRetry;
    }
    LogMessage("session created");
    return kExitSkip;
  }

  if (session.HasItem(RebootRequest)) {
    LogMessage("waiting for reboot, cannot continue");
    return kRetry;
  }
  if (session.HasItem(PostponedRebootRequest)) {
    LogMessage("waiting for postponed reboot, cannot continue");
    return kRetry;
  }

  LogMessage("session created");
  return kExitOk;
}
