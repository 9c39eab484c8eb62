#include "result_modes.h"

#include "cmdline.h"
#include "exit_codes.h"
#include "session.h"
#include "tracelog.h"

namespace {

bool Present(const Session& session, SessionItemId id) { return session.items[id].present; }

}  // namespace

int IfProlog(const Session& session) {
  Log log("IfProlog", 1);
  if (Present(session, PrologExecuted)) {
    LogMessage("prolog was already executed, don't run");
    return kExitSkip;
  }
  LogMessage("must run prolog code");
  return kExitOk;
}

int HandlePrologResult(Session& session, const CmdLine& cmdLine) {
  Log log("HandlePrologResult", 1);
  session.items[PrologExecuted].present = true;
  session.items[PrologExecuted].value = 0;
  if (!session.WriteData()) LogMessage("cannot set prolog executed");

  uint32_t code = 0;
  if (cmdLine.GetCode(code))
    LogMessage("prolog result: %08x", static_cast<unsigned>(code));
  else
    LogMessage("cannot get prolog result");
  return kExitOk;
}

int IfRebootRequired(const Session& session) {
  Log log("IfRebootRequired", 1);
  if (Present(session, InternalError)) {
    LogMessage("internal error detected");
    return kExitFailure;
  }
  if (Present(session, RebootRequest)) {
    LogMessage("reboot request pending");
    return kExitFailure;
  }
  if (Present(session, PostponedRebootRequest)) {
    LogMessage("postponed reboot request pending");
    return kExitOk;
  }
  LogMessage("no reboot request pending");
  return kExitOk;
}

int GetSessionResult(const Session& session) {
  Log log("GetSessionResult", 1);
  if (Present(session, KroRestart)) {
    LogMessage("KRO restart detected, re-try at once");
    return static_cast<int>(kExitRetryAtOnce);
  }
  if (Present(session, RebootRequest)) {
    LogMessage("reboot pending, re-try at startup");
    return static_cast<int>(kExitRetryAtStartup);
  }
  if (Present(session, PostponedRebootRequest)) {
    LogMessage("postponed reboot pending, re-try at startup");
    return static_cast<int>(kExitRetryAtStartup);
  }
  if (Present(session, MultiFixProcessed)) {
    LogMessage("multi-fix processed");
    if (Present(session, HotfixesFailed)) {
      LogMessage("some fixes failed, report error, no retry");
      return kExitFailure;
    }
    LogMessage("no failed detected, report success");
    return kExitOk;
  }
  if (Present(session, InternalError)) {
    LogMessage("internal error detected, retry at startup");
    return static_cast<int>(kExitRetryAtStartup);
  }
  LogMessage("default: retry at startup");
  return static_cast<int>(kExitRetryAtStartup);
}

int IfRestartDlg(const Session& session) {
  Log log("IfRestartDlg", 1);
  if (Present(session, RebootRequest)) {
    LogMessage("reboot request pending, show");
    return kExitOk;
  }
  if (Present(session, PostponedRebootRequest)) {
    LogMessage("postponed reboot request pending");
    if (Present(session, MultiFixProcessed)) {
      LogMessage("multi-fix processed, show");
      return kExitOk;
    }
    LogMessage("multi-fix not processed yet, don't show");
    return kExitSkip;
  }
  LogMessage("no reboot request pending, don't show");
  return kExitSkip;
}

int HandleRestartDlgResult(const CmdLine& cmdLine) {
  Log log("HandleRestartDlgResult", 1);
  uint32_t code = 0;
  if (!cmdLine.GetCode(code)) {
    LogMessage("cannot decode Code parameter, using <reboot required> by default");
    code = kDlgRebootRequired;
  }
  code &= 0xFFFF;
  LogMessage("restart dlg result: %08x", static_cast<unsigned>(code));
  LogMessage("short restart dlg result: %d", static_cast<int>(code));
  switch (code) {
    case kDlgContinue:
      LogMessage("restart dlg result: continue => reboot");
      return kExitOk;
    case kDlgRebootInitiated:
      LogMessage("restart dlg result: reboot initiated => reboot");
      return kExitOk;
    case kDlgRebootRequired:
      LogMessage("restart dlg result: reboot required => no reboot");
      return kExitSkip;
    default:
      LogMessage("no reboot");
      return kExitSkip;
  }
}
