/*
 * Answers questions about the current run by turning session markers into exit codes. Install
 * stores the reboot and KRO markers, RecordMultiFixOutcome the final outcome; the functions here
 * read them, and only HandlePrologResult stores one. Where several markers can stand together, the
 * order of the checks decides which one wins, so moving a check changes the answer.
 */
#include "controller/result_modes.h"

#include "base/cmdline.h"
#include "base/exit_codes.h"
#include "session/session.h"
#include "base/tracelog.h"

uint32_t IfProlog(const Session& session) {
  Log log("IfProlog", 1);
  if (session.HasItem(PrologExecuted)) {
    LogMessage("prolog was already executed, don't run");
    return kExitSkip;
  }
  LogMessage("must run prolog code");
  return kExitOk;
}

uint32_t HandlePrologResult(Session& session, const CmdLine& cmdLine) {
  Log log("HandlePrologResult", 1);
  // Stored before the result is looked at, so a prolog that failed or gave no readable code still
  // counts as executed. If storing fails, the next IfProlog answers "run" again.
  if (!session.StoreMarker(PrologExecuted)) LogMessage("cannot set prolog executed");

  uint32_t code = 0;
  if (cmdLine.GetCode(code))
    LogMessage("prolog result: %08x", static_cast<unsigned>(code));
  else
    LogMessage("cannot get prolog result");
  return kExitOk;
}

uint32_t IfRebootRequired(const Session& session) {
  Log log("IfRebootRequired", 1);
  // Shares kExitFailure with a pending RebootRequest, so the exit code alone does not tell the two
  // apart; the trace log does.
  if (session.HasItem(InternalError)) {
    LogMessage("internal error detected");
    return kExitFailure;
  }
  if (session.HasItem(RebootRequest)) {
    LogMessage("reboot request pending");
    return kExitFailure;
  }
  // Gives the same exit code as no request at all: a postponed reboot does not hold up the run
  // here.
  if (session.HasItem(PostponedRebootRequest)) {
    LogMessage("postponed reboot request pending");
    return kExitOk;
  }
  LogMessage("no reboot request pending");
  return kExitOk;
}

uint32_t GetSessionResult(const Session& session) {
  Log log("GetSessionResult", 1);
  // Comes first because Install can store KroRestart in the same step as a reboot request; the
  // immediate retry then wins over the one at startup.
  if (session.HasItem(KroRestart)) {
    LogMessage("KRO restart detected, re-try at once");
    return kExitRetryAtOnce;
  }
  if (session.HasItem(RebootRequest)) {
    LogMessage("reboot pending, re-try at startup");
    return kExitRetryAtStartup;
  }
  if (session.HasItem(PostponedRebootRequest)) {
    LogMessage("postponed reboot pending, re-try at startup");
    return kExitRetryAtStartup;
  }
  // Checked after both reboot markers: with MultiFixProcessed and PostponedRebootRequest both set,
  // the answer is still a retry at startup, not success. HotfixesFailed counts only in here, since
  // RecordMultiFixOutcome stores it before MultiFixProcessed and may stop between the two.
  if (session.HasItem(MultiFixProcessed)) {
    LogMessage("multi-fix processed");
    if (session.HasItem(HotfixesFailed)) {
      LogMessage("some fixes failed, report error, no retry");
      return kExitFailure;
    }
    LogMessage("no failed detected, report success");
    return kExitOk;
  }
  // Below the outcome check, so an internal error does not override a multi-fix that is already
  // marked processed.
  if (session.HasItem(InternalError)) {
    LogMessage("internal error detected, retry at startup");
    return kExitRetryAtStartup;
  }
  LogMessage("default: retry at startup");
  return kExitRetryAtStartup;
}

uint32_t IfRestartDlg(const Session& session) {
  Log log("IfRestartDlg", 1);
  if (session.HasItem(RebootRequest)) {
    LogMessage("reboot request pending, show");
    return kExitOk;
  }
  if (session.HasItem(PostponedRebootRequest)) {
    LogMessage("postponed reboot request pending");
    // A postponed request waits for the whole multi-fix, while a RebootRequest shows the dialog at
    // once, even between hotfixes.
    if (session.HasItem(MultiFixProcessed)) {
      LogMessage("multi-fix processed, show");
      return kExitOk;
    }
    LogMessage("multi-fix not processed yet, don't show");
    return kExitSkip;
  }
  LogMessage("no reboot request pending, don't show");
  return kExitSkip;
}

uint32_t HandleRestartDlgResult(const CmdLine& cmdLine) {
  Log log("HandleRestartDlgResult", 1);
  uint32_t code = 0;
  if (!cmdLine.GetCode(code)) {
    LogMessage("cannot decode Code parameter, using <reboot required> by default");
    code = kDlgRebootRequired;
  }
  // Only the low 16 bits take part in the comparison: 0x00010005 is handled as 5. The default set
  // above passes through here too and ends in kExitSkip.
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
