// patchwarden: hotfix packer (modes Add, Config) and controller (one step of a
// multi-fix run per start, answered through the exit code).
#include "cmdline.h"
#include "dispatch.h"
#include "exit_codes.h"
#include "tracelog.h"

int main(int argc, char** argv) {
  RaiseDebugLevelFromRegistry();
  LogStartRun();

  Log top("main");
  LogText("Hotfix packer and controller for multi-fixes");
  LogMessage("Version %d.%d.%d.%d", kVersionMajor, kVersionMinor, kVersionBuild, kVersionRevision);

  const CmdLine cmdLine(argc, argv);
  RaiseDebugLevelFromSwitch(cmdLine);
  LogMessage("debug level: %u", static_cast<unsigned>(g_debugLevel));

  bool handled = false;
  int exitCode = HandleCreatorMode(cmdLine, handled);
  if (handled) return exitCode;

  RaiseDebugLevelFromDescription();
  LogMessage("debug level: %u", static_cast<unsigned>(g_debugLevel));

  exitCode = HandleControllerMode(cmdLine, handled);
  if (handled) return exitCode;
  return static_cast<int>(kExitRetryAtStartup);
}
