// The command line of patchwarden: one mode and any number of switches, names
// matched case-insensitively by unique prefix, switch values after ':' or as the
// next argument. A command line that cannot be parsed prints the usage text on
// standard output and leaves the mode Unknown.
#pragma once
#include <cstdint>
#include <string>

enum class Mode : int {
  Unknown = 0,
  Add = 1,
  Config = 2,
  CreateSession = 3,
  Install = 4,
  FindNextHotFixToInstall = 5,
  GetSessionResult = 6,
  HandlePrologResult = 7,
  HandleRestartDlgResult = 8,
  IfProlog = 9,
  IfRebootRequired = 10,
  IfRestartDlg = 11,
};

enum class SwitchId : int {
  DebugLevel = 0,                  // decimal integer
  ConfigXml = 1,                   // path of the multi-fix description
  Code = 2,                        // hexadecimal number
  UseCachedData = 3,               // any; stored only
  Jar = 4,                         // path of a hotfix archive
  HotFixIni = 5,                   // path of a hotfix's hotfix.ini
  Hash = 6,                        // text
  RebootToBeDefinedByInstall = 7,  // presence only
};

constexpr int kModeCount = 12;
constexpr int kSwitchCount = 8;

// Name of a mode or switch as the tables hold it ("Install", "ConfigXml").
const char* ModeName(Mode mode);
const char* SwitchName(SwitchId id);

struct SwitchValue {
  bool present = false;
  SwitchId id = SwitchId::DebugLevel;
  std::string value;
};

class CmdLine {
 public:
  // Parses argv[1..argc-1]; argv[0] is the program path (used in the usage text).
  CmdLine(int argc, const char* const* argv);
  virtual ~CmdLine();

  Mode GetMode() const { return mode_; }
  // A copy of the record of `id` (absent with an empty value when not given).
  SwitchValue GetSwitch(SwitchId id) const;
  // code = 0; true only when /Code is present and its value reads as a
  // hexadecimal number (HexStringToInt); code then holds it.
  bool GetCode(uint32_t& code) const;

  // The usage text for the given program path, exactly as it is printed.
  static std::string UsageText(const std::string& programPath);

 private:
  bool ParseMode(const char* arg);
  bool ParseSwitches(int argc, const char* const* argv);
  void ClearSwitches();

  Mode mode_ = Mode::Unknown;
  SwitchValue switches_[kSwitchCount];
};
