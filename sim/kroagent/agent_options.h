// Command line of kroagent.exe, the update agent's stand-in.
//
//   kroagent.exe [/Controller:<path>] [/PrologCode:<hex>] [/DlgAnswer:<hex>]
//                [/Leave:<mode>[:<n>]] [/ExitBefore:<mode>[:<n>]] [/Hold:<event>]
//                [/MaxRounds:<n>]
//   kroagent.exe [/Controller:<path>] /Only:<mode> [/Code:<hex>] [/Hold:<event>]
//                [-- <more controller arguments>]
//
// Without /Only it runs a whole multi-fix run; with /Only one step, whose
// exit code becomes its own. /Leave makes the agent exit while the n-th step
// of that mode runs, as soon as the step has started a program of its own
// (the launcher of Install); a step that ends before that is waited for.
// /ExitBefore makes it exit instead of starting the n-th step of that mode.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct AgentOptions {
  std::string controller;              // path of patchwarden.exe
  std::string only;                    // single mode to run (as given)
  std::string code;                    // /Code for the single mode
  std::vector<std::string> extraArgs;  // after "--", appended to the single mode
  uint32_t prologCode = 0;             // reported with HandlePrologResult
  uint32_t dlgAnswer = 0x0BC3;         // the user's choice in the restart dialog
  std::string leaveMode;               // step left running while the agent exits
  int leaveOccurrence = 1;             // which start of that mode (1 = first)
  std::string exitBeforeMode;          // step the agent exits before
  int exitBeforeOccurrence = 1;        // which start of that mode (1 = first)
  std::string holdEvent;               // named event to wait for before exiting
  int maxRounds = 64;                  // selection/installation rounds at most
};

// False with a reason for an option that cannot be used.
bool ParseAgentOptions(const std::vector<std::string>& args, AgentOptions& options,
                       std::string& error);
std::string AgentUsage();
