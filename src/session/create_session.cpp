// Controller mode CreateSession.
#include "create_session.h"

#include "exit_codes.h"
#include "reboot.h"
#include "session.h"
#include "tracelog.h"

int CreateSession(Session& session) {
  Log scope("CreateSession", 1);
  constexpr int kRetry = static_cast<int>(kExitRetryAtStartup);

  if (!session.isCreated) {
    LogMessage("session was not created just opened, cannot continue");
    return kRetry;
  }

  if (session.configChanged) {
    LogMessage("config.xml has changed from (%s, %s) to (%s, %s)", session.curConfigVersion.c_str(),
               session.curConfigId.c_str(), session.newConfigVersion.c_str(),
               session.newConfigId.c_str());
    LogMessage("reset expired persistent data");
    session.processedHotfixes.present = false;
    if (!session.WriteData()) {
      LogMessage("cannot reset list of processed hotfixes");
      return kRetry;
    }
  } else {
    LogMessage("config: (%s, %s)", session.curConfigVersion.c_str(), session.curConfigId.c_str());
  }

  if (IsRebootAfterRequest(session)) {
    LogMessage("clean up persistent data after reboot");
    for (SessionItemId id : {RebootRequest, PostponedRebootRequest, RebootRequestDate,
                             RebootRequestTime}) {
      const bool wasPresent = session.items[id].present;
      session.items[id].present = false;
      if (!session.WriteData()) {
        LogMessage("some data cannot be reset");
        // The item was not cleared from the store: keep it as it was, so that
        // a request still recorded stops the run below (and one that was not
        // recorded does not).
        session.items[id].present = wasPresent;
        break;
      }
    }
  }

  if (session.items[KroRestart].present) {
    LogMessage("renew session after KRO restart");
    session.items[KroRestart].present = false;
    if (!session.WriteData()) {
      LogMessage("cannot reset KRO restart flag");
      return kRetry;
    }
    LogMessage("session created");
    return static_cast<int>(kExitSkip);
  }

  if (session.items[RebootRequest].present) {
    LogMessage("waiting for reboot, cannot continue");
    return kRetry;
  }
  if (session.items[PostponedRebootRequest].present) {
    LogMessage("waiting for postponed reboot, cannot continue");
    return kRetry;
  }

  LogMessage("session created");
  return static_cast<int>(kExitOk);
}
