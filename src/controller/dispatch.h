// Program entry of patchwarden: the two dispatchers that main offers the mode
// to, first the creator modes (no session), then the controller modes (against
// the session of the current multi-fix run), and the debug-level sources.
#pragma once
#include <cstdint>
#include <string>

#include "base/product_version.h"

class CmdLine;

// Program version, written to the trace log at every start.
constexpr int kVersionMajor = kProductVersionMajor;
constexpr int kVersionMinor = kProductVersionMinor;
constexpr int kVersionBuild = kProductVersionBuild;
constexpr int kVersionRevision = kProductVersionRevision;

// One start of the program, as main runs it: the debug level from the
// registry, the start of the trace log, the command line, then the creator
// dispatcher and, for any other mode, the debug level from the description
// and the controller dispatcher. Returns the process exit code.
uint32_t RunProgram(int argc, char** argv);

// Runs Add or Config and sets `handled`; any other mode: handled = false, 1.
uint32_t HandleCreatorMode(const CmdLine& cmdLine, bool& handled);
// Opens the session and runs the controller mode's handler. A session that
// cannot be opened, or a mode without a handler: 0x40000001 (handled false;
// the latter also stores InternalError).
uint32_t HandleControllerMode(const CmdLine& cmdLine, bool& handled);

// Raises g_debugLevel to `level` when it is greater (unsigned comparison).
void RaiseDebugLevel(uint32_t level);
// "%d" reading of a debug level; a negative number gives a very large level.
bool ParseDebugLevel(const std::string& text, uint32_t& level);
// The three sources of the effective debug level; each raises it when it
// holds a usable value and is silent otherwise.
void RaiseDebugLevelFromRegistry();
void RaiseDebugLevelFromSwitch(const CmdLine& cmdLine);
// RaiseDebugLevelFromDescription also writes to the trace which description
// file the step reads (or where it found none).
void RaiseDebugLevelFromDescription();
