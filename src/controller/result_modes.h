// The controller modes that answer the update agent's questions about the run
// (prolog, reboot, result, restart dialog) and take its two reports (prolog
// result, restart dialog choice). Each is one decision on the session items
// loaded when the session was opened; only HandlePrologResult changes them.
#pragma once
#include <cstdint>

class Session;
class CmdLine;

// 0: the prolog must run; 11038: it already ran in this session.
uint32_t IfProlog(const Session& session);
// Marks the prolog as executed and logs its result (/Code); always 0.
uint32_t HandlePrologResult(Session& session, const CmdLine& cmdLine);
// 1: a reboot request is pending or an internal error was recorded; 0 otherwise.
uint32_t IfRebootRequired(const Session& session);
// 0 success, 1 some hotfixes failed, 0x40000001 retry at startup,
// 0x80000001 retry at once (the update agent restarted).
uint32_t GetSessionResult(const Session& session);
// 0: show the restart dialog; 11038: don't.
uint32_t IfRestartDlg(const Session& session);
// 0: the user chose to reboot; 11038: no reboot. Reads only /Code.
uint32_t HandleRestartDlgResult(const CmdLine& cmdLine);

// The restart dialog answers that HandleRestartDlgResult tells apart
// (ERROR_CONTINUE, ERROR_SUCCESS_REBOOT_INITIATED, ERROR_SUCCESS_RESTART_REQUIRED).
constexpr uint32_t kDlgContinue = 1246;
constexpr uint32_t kDlgRebootInitiated = 1641;
constexpr uint32_t kDlgRebootRequired = 3011;
