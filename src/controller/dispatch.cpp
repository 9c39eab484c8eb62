#include "controller/dispatch.h"

#include "base/cmdline.h"
#include "description/config_xml_handler.h"
#include "session/create_session.h"
#include "description/creator_modes.h"
#include "base/exit_codes.h"
#include "controller/hotfix_install.h"
#include "controller/hotfix_selection.h"
#include "controller/result_modes.h"
#include "session/session.h"
#include "base/tracelog.h"
#include "base/utils.h"

namespace {

// Where the multi-fix description keeps its debug level.
constexpr char kDescriptionDebugLevelPath[] = "/setup/hotfix/DebugLevel";
constexpr char kDebugLevelValueName[] = "DebugLevel";

}  // namespace

void RaiseDebugLevel(uint32_t level) {
  if (level > g_debugLevel) g_debugLevel = level;
}

// On failure `level` keeps its old value, so callers must check the result. The cast wraps
// negatives: "-1" becomes 4294967295, which no later source can exceed.
bool ParseDebugLevel(const std::string& text, uint32_t& level) {
  int32_t value = 0;
  if (!StringToInt(text, value)) return false;
  level = static_cast<uint32_t>(value);
  return true;
}

void RaiseDebugLevelFromRegistry() {
  uint32_t level = 0;
  if (ReadRegDword(kSessionKeyPath, kDebugLevelValueName, level)) RaiseDebugLevel(level);
}

void RaiseDebugLevelFromSwitch(const CmdLine& cmdLine) {
  const SwitchValue sw = cmdLine.GetSwitch(SwitchId::DebugLevel);
  uint32_t level = 0;
  if (sw.present && ParseDebugLevel(sw.value, level)) RaiseDebugLevel(level);
}

void RaiseDebugLevelFromDescription() {
  ConfigXmlHandler description("");
  // A controller step always reads the description beside the executable:
  // the trace tells which file that was.
  if (description.HasDocument())
    LogMessage("multi-fix description: %s", description.Path().c_str());
  else
    LogMessage("no multi-fix description at %s", ConfigXmlHandler::DefaultDescriptionPath().c_str());
  std::string text;
  uint32_t level = 0;
  if (description.GetLoadedValue(kDescriptionDebugLevelPath, text) && ParseDebugLevel(text, level))
    RaiseDebugLevel(level);
}

namespace {

// The mode's handler, the creator's or the controller's; kExitRetryAtStartup
// when neither handles it.
uint32_t RunMode(const CmdLine& cmdLine) {
  bool handled = false;
  uint32_t exitCode = HandleCreatorMode(cmdLine, handled);
  if (handled) return exitCode;

  RaiseDebugLevelFromDescription();

  exitCode = HandleControllerMode(cmdLine, handled);
  if (handled) return exitCode;
  return kExitRetryAtStartup;
}

}  // namespace

uint32_t RunProgram(int argc, char** argv) {
  RaiseDebugLevelFromRegistry();
  LogStartRun();

  Log top("main");
  LogText("Hotfix packer and controller for multi-fixes");
  LogMessage("Version %d.%d.%d.%d", kVersionMajor, kVersionMinor, kVersionBuild, kVersionRevision);

  const CmdLine cmdLine(argc, argv);
  RaiseDebugLevelFromSwitch(cmdLine);

  const uint32_t exitCode = RunMode(cmdLine);
  // The step's last line, so that the trace tells what each step answered.
  LogMessage("step %s ends with exit code 0x%08X %s", ModeName(cmdLine.GetMode()), exitCode,
             ExitCodeName(exitCode));
  return exitCode;
}

uint32_t HandleCreatorMode(const CmdLine& cmdLine, bool& handled) {
  Log log("HandleCreatorMode", 5);
  // Set up front so that each case can return its handler's code directly; the default case takes
  // it back, and RunProgram then ignores the kExitFailure.
  handled = true;
  switch (cmdLine.GetMode()) {
    case Mode::Add:
      return AddMode(cmdLine);
    case Mode::Config:
      return ConfigMode(cmdLine);
    default:
      handled = false;
      return kExitFailure;
  }
}

uint32_t HandleControllerMode(const CmdLine& cmdLine, bool& handled) {
  Log log("HandleControllerMode", 5);
  // The handlers borrow this object by reference, and it lives until the chosen one has returned.
  // Even HandleRestartDlgResult, which takes no session, runs only when this one is open.
  Session session;
  if (!session.isOpen) {
    LogMessage("failed to open or create session");
    handled = false;
    return kExitRetryAtStartup;
  }

  handled = true;
  switch (cmdLine.GetMode()) {
    case Mode::CreateSession:
      return CreateSession(session);
    case Mode::Install:
      return Install(session);
    case Mode::FindNextHotFixToInstall:
      return FindNextHotFixToInstall(session);
    case Mode::GetSessionResult:
      return GetSessionResult(session);
    case Mode::HandlePrologResult:
      return HandlePrologResult(session, cmdLine);
    case Mode::HandleRestartDlgResult:
      return HandleRestartDlgResult(cmdLine);
    case Mode::IfProlog:
      return IfProlog(session);
    case Mode::IfRebootRequired:
      return IfRebootRequired(session);
    case Mode::IfRestartDlg:
      return IfRestartDlg(session);
    default:
      break;
  }

  // Unknown (a command line that could not be parsed): the run is marked as
  // broken so that selection and installation refuse to go on.
  handled = false;
  LogMessage("no controller handler for mode %s", ModeName(cmdLine.GetMode()));
  if (!session.SetInternalError()) LogMessage("cannot store internal error");
  return kExitRetryAtStartup;
}
