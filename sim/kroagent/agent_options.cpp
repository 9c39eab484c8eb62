/*
 * Turns the argument list into AgentOptions in one pass, then checks which options may go
 * together. Option names ignore case, while mode names are stored as typed. Parsing stops at the
 * first bad argument with a reason, and options read before it stay set, so the caller should not
 * use the structure after a failure. The cross checks wait until the loop is done, which makes the
 * order of the options irrelevant.
 */
#include "agent_options.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Folds only A to Z, independent of the locale. Both strings must end together, so "Leave" does
// not match "Leaves".
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

bool ParseHex(const std::string& text, uint32_t& value) {
  if (text.empty()) return false;
  // On overflow strtoul returns the largest unsigned long, which on Windows is 0xFFFFFFFF and
  // would pass the range test; only errno tells it from that genuine value. Where unsigned long is
  // 64 bits wide, the comparison does the work.
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFul) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool ParsePositive(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // The range is 1 to 100000. An overflowing number comes back as LONG_MAX or LONG_MIN and falls
  // outside it, so errno is not needed. The target keeps its default on failure.
  if (*end != '\0' || v < 1 || v > 100000) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

bool ParseAgentOptions(const std::vector<std::string>& args, AgentOptions& options,
                       std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Everything after "--" is taken as it stands, even words that look like options of the
      // agent.
      options.extraArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '/') {
      error = "unexpected argument: " + arg;
      return false;
    }
    // Only the first colon separates name and value, so "/Controller:C:\kits\p.exe" keeps the
    // drive colon in its value.
    const size_t colon = arg.find(':');
    const std::string name = arg.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
    const std::string value = colon == std::string::npos ? std::string() : arg.substr(colon + 1);
    // The test for an empty value is part of the match, so "/Controller:" falls through to the
    // last branch and is reported as an unknown option.
    if (EqualsNoCase(name, "Controller") && !value.empty()) {
      options.controller = value;
    } else if (EqualsNoCase(name, "Only") && !value.empty()) {
      options.only = value;
    } else if (EqualsNoCase(name, "Code") && !value.empty()) {
      options.code = value;
    } else if (EqualsNoCase(name, "PrologCode")) {
      if (!ParseHex(value, options.prologCode)) {
        error = "not a hexadecimal number: " + arg;
        return false;
      }
    } else if (EqualsNoCase(name, "DlgAnswer")) {
      if (!ParseHex(value, options.dlgAnswer)) {
        error = "not a hexadecimal number: " + arg;
        return false;
      }
    } else if (EqualsNoCase(name, "Leave") && !value.empty()) {
      // "Install:2" gives mode Install and occurrence 2; plain "Install" leaves the occurrence at
      // its default of 1. A colon with nothing after it is an error.
      const size_t second = value.find(':');
      options.leaveMode = value.substr(0, second);
      if (second != std::string::npos && !ParsePositive(value.substr(second + 1), options.leaveOccurrence)) {
        error = "bad occurrence in " + arg;
        return false;
      }
    } else if (EqualsNoCase(name, "ExitBefore") && !value.empty()) {
      const size_t second = value.find(':');
      options.exitBeforeMode = value.substr(0, second);
      if (second != std::string::npos &&
          !ParsePositive(value.substr(second + 1), options.exitBeforeOccurrence)) {
        error = "bad occurrence in " + arg;
        return false;
      }
    } else if (EqualsNoCase(name, "Hold") && !value.empty()) {
      options.holdEvent = value;
    } else if (EqualsNoCase(name, "MaxRounds")) {
      if (!ParsePositive(value, options.maxRounds)) {
        error = "bad number in " + arg;
        return false;
      }
    } else {
      error = "unknown option: " + arg;
      return false;
    }
  }
  if (!options.only.empty() && (!options.leaveMode.empty() || !options.exitBeforeMode.empty())) {
    error = "/Only cannot be combined with /Leave or /ExitBefore";
    return false;
  }
  // A whole run builds the arguments of its steps itself, so a code or extra arguments without
  // /Only would have no step to go to.
  if (options.only.empty() && (!options.code.empty() || !options.extraArgs.empty())) {
    error = "/Code and controller arguments go with /Only";
    return false;
  }
  return true;
}

std::string AgentUsage() {
  return "usage:\n"
         "  kroagent [/Controller:<path>] [/PrologCode:<hex>] [/DlgAnswer:<hex>]\n"
         "           [/Leave:<mode>[:<n>]] [/ExitBefore:<mode>[:<n>]] [/Hold:<event>]\n"
         "           [/MaxRounds:<n>]\n"
         "      runs a whole multi-fix run, step by step\n"
         "  kroagent [/Controller:<path>] /Only:<mode> [/Code:<hex>] [/Hold:<event>]\n"
         "           [-- <more controller arguments>]\n"
         "      runs one step; its exit code is returned\n"
         "  /Leave:<mode>[:<n>]  exit during the n-th step of that mode, once it has\n"
         "                       started a program of its own\n"
         "  /ExitBefore:<mode>[:<n>]  exit instead of starting the n-th step of that mode\n"
         "  /Hold:<event>        wait for the named event before exiting\n";
}
