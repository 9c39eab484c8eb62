#include "base/cmdline.h"

#include <cstdio>
#include <cstring>

#include "base/product_version.h"
#include "base/utils.h"

namespace {

struct NameEntry {
  const char* name;
  int id;
};

// Table order is the matching and printing order.
constexpr NameEntry kModes[kModeCount] = {
    {"Unknown", 0},
    {"Add", 1},
    {"Config", 2},
    {"CreateSession", 3},
    {"Install", 4},
    {"FindNextHotFixToInstall", 5},
    {"GetSessionResult", 6},
    {"HandlePrologResult", 7},
    {"HandleRestartDlgResult", 8},
    {"IfProlog", 9},
    {"IfRebootRequired", 10},
    {"IfRestartDlg", 11},
};

constexpr NameEntry kSwitches[kSwitchCount] = {
    {"DebugLevel", 0},
    {"ConfigXml", 1},
    {"Code", 2},
    {"UseCachedData", 3},
    {"Jar", 4},
    {"HotFixIni", 5},
    {"Hash", 6},
    {"RebootToBeDefinedByInstall", 7},
};

// The argument matches when the name begins with it, letter case aside.
bool NameMatches(const std::string& arg, const char* name) { return StartsWithNoCase(name, arg); }

}  // namespace

const char* ModeName(Mode mode) {
  int i = static_cast<int>(mode);
  return (i >= 0 && i < kModeCount) ? kModes[i].name : "";
}

const char* SwitchName(SwitchId id) {
  int i = static_cast<int>(id);
  return (i >= 0 && i < kSwitchCount) ? kSwitches[i].name : "";
}

CmdLine::CmdLine(int argc, const char* const* argv) {
  ClearSwitches();
  bool ok = argc >= 2 && argv != nullptr && argv[1] != nullptr && ParseMode(argv[1]) &&
            ParseSwitches(argc, argv);
  if (!ok) {
    mode_ = Mode::Unknown;
    ClearSwitches();
    std::string program = (argc >= 1 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "";
    std::string usage = UsageText(program);
    fwrite(usage.data(), 1, usage.size(), stdout);
    fflush(stdout);
  }
}

CmdLine::~CmdLine() = default;

void CmdLine::ClearSwitches() {
  for (int i = 0; i < kSwitchCount; ++i) {
    switches_[i].present = false;
    switches_[i].id = static_cast<SwitchId>(i);
    switches_[i].value.clear();
  }
}

bool CmdLine::ParseMode(const char* arg) {
  int found = -1;
  int matches = 0;
  for (int i = 1; i < kModeCount; ++i) {
    if (NameMatches(arg, kModes[i].name)) {
      found = i;
      ++matches;
    }
  }
  if (matches != 1) return false;
  mode_ = static_cast<Mode>(kModes[found].id);
  return true;
}

bool CmdLine::ParseSwitches(int argc, const char* const* argv) {
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i] != nullptr ? argv[i] : "";
    if (arg[0] != '/') {
      ClearSwitches();
      return false;
    }
    std::string rest(arg + 1);
    std::string name;
    std::string value;
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
      name = rest.substr(0, colon);
      value = rest.substr(colon + 1);
    } else {
      name = rest;
    }
    if (value.empty() && i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '/') {
      value = argv[++i];
    }
    int found = -1;
    for (int s = 0; s < kSwitchCount; ++s) {
      if (NameMatches(name, kSwitches[s].name)) {
        found = s;
        break;
      }
    }
    if (found < 0 || switches_[found].present) {
      ClearSwitches();
      return false;
    }
    switches_[found].present = true;
    switches_[found].id = static_cast<SwitchId>(kSwitches[found].id);
    switches_[found].value = value;
  }
  return true;
}

SwitchValue CmdLine::GetSwitch(SwitchId id) const {
  int i = static_cast<int>(id);
  if (i < 0 || i >= kSwitchCount) return SwitchValue{};
  return switches_[i];
}

bool CmdLine::GetCode(uint32_t& code) const {
  code = 0;
  const SwitchValue& sw = switches_[static_cast<int>(SwitchId::Code)];
  if (!sw.present) return false;
  return HexStringToInt(sw.value, code);
}

std::string CmdLine::UsageText(const std::string& programPath) {
  // program file name without folder and extension, upper-cased
  std::string name = programPath;
  size_t slash = name.find_last_of("\\/:");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(0, dot);
  name = ToUpper(name);

  std::string out;
  out += "Hotfix controller for multi-fixes\n";
  out += "Version " PW_VERSION_TEXT "\n";
  out += PW_COPYRIGHT "\n";
  out += "\n";
  out += name + " <mode> [<switches>]\n";
  out += "\n";
  out += "- mode and switch names are case-insensitive\n";
  out += "- you can also specify just first few characters,\n";
  out += "  which select mode or switch name unambiguously\n";
  out += "- switch parameters must be separated with\n";
  out += "  with a colon (:) or space character\n";
  out += "\n";
  out += "\nlist of modes:\n";
  for (int i = 1; i < kModeCount; ++i) out += std::string("  ") + kModes[i].name + "\n";
  out += "\nlist of switches:\n";
  for (int i = 0; i < kSwitchCount; ++i) out += std::string("  /") + kSwitches[i].name + "\n";
  return out;
}
