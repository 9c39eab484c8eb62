#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/cmdline.h"
#include "hex_texts.h"
#include "paths.h"
#include "process.h"

using namespace testsupport;

namespace {

// Kept with bare \n line ends. WithCrLf converts it where the output of a process is compared.
const char kUsage[] =
    "Hotfix controller for multi-fixes\n"
    "Version 8.3.120.0\n"
    "Copyright (C) Varnok. All rights reserved.\n"
    "\n"
    "PATCHWARDEN <mode> [<switches>]\n"
    "\n"
    "- mode and switch names are case-insensitive\n"
    "- you can also specify just first few characters,\n"
    "  which select mode or switch name unambiguously\n"
    "- switch parameters must be separated with\n"
    "  with a colon (:) or space character\n"
    "\n"
    "\n"
    "list of modes:\n"
    "  Add\n"
    "  Config\n"
    "  CreateSession\n"
    "  Install\n"
    "  FindNextHotFixToInstall\n"
    "  GetSessionResult\n"
    "  HandlePrologResult\n"
    "  HandleRestartDlgResult\n"
    "  IfProlog\n"
    "  IfRebootRequired\n"
    "  IfRestartDlg\n"
    "\n"
    "list of switches:\n"
    "  /DebugLevel\n"
    "  /ConfigXml\n"
    "  /Code\n"
    "  /UseCachedData\n"
    "  /Jar\n"
    "  /HotFixIni\n"
    "  /Hash\n"
    "  /RebootToBeDefinedByInstall\n";

// Puts a \r before every \n without looking for one already there, so text with CRLF would end up
// with \r\r\n.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct ParseCase {
  std::vector<const char*> args;  // after the program path
  Mode mode;
  std::vector<std::pair<SwitchId, std::string>> switches;  // the present ones
};

const ParseCase kFail = {{}, Mode::Unknown, {}};

std::string Describe(const std::vector<const char*>& args) {
  std::string out;
  for (const char* a : args) out += std::string("[") + a + "] ";
  return out;
}

// The case's arguments as its test name: stable across builds and free of the
// characters that test runners treat specially.
void PrintTo(const ParseCase& c, std::ostream* os) {
  // Builds names such as "Add /Jar:a /Hash:b /j:c". Backslashes become slashes, and other unusual
  // characters become underscores: "Install\xC4" gives "Install_". GoogleTest finds this function
  // by argument-dependent lookup, so it has to stay in the namespace of ParseCase.
  std::string out;
  for (const char* a : c.args) {
    if (!out.empty()) out += ' ';
    // An empty argument would otherwise be invisible, and the row {""} would look like the one
    // without arguments.
    if (*a == '\0') out += "(empty)";
    for (const char* p = a; *p; ++p) {
      char ch = *p;
      bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                   (ch >= '0' && ch <= '9') || ch == '/' || ch == ':' || ch == '.' || ch == '-';
      out += ch == '\\' ? '/' : plain ? ch : '_';
    }
  }
  *os << (out.empty() ? "(no arguments)" : out);
}

// The row's name in the test output: its number and its arguments in the
// letters gtest allows in a name.
std::string RowName(const testing::TestParamInfo<ParseCase>& row) {
  std::string name = std::to_string(row.index) + "_" + testing::PrintToString(row.param);
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

}  // namespace

class CmdLineParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CmdLineParse, GivesModeSwitchesAndUsage) {
  const ParseCase& c = GetParam();
  std::vector<const char*> argv = {"C:\\bin\\patchwarden.exe"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // Ends the array with a null pointer as main receives it; the count passed below leaves it out.
  argv.push_back(nullptr);

  // Capturing starts before the constructor because that is where the usage text is printed. It
  // ends before the checks, so their failure messages are not swallowed.
  testing::internal::CaptureStdout();
  CmdLine cmd(static_cast<int>(argv.size() - 1), argv.data());
  std::string printed = testing::internal::GetCapturedStdout();

  SCOPED_TRACE(Describe(c.args));
  EXPECT_EQ(cmd.GetMode(), c.mode);
  // Goes through every switch, not just those of the row, so a value stored under the wrong switch
  // is noticed as well.
  for (int i = 0; i < kSwitchCount; ++i) {
    SwitchId id = static_cast<SwitchId>(i);
    SwitchValue sw = cmd.GetSwitch(id);
    EXPECT_EQ(sw.id, id);
    bool expected = false;
    for (const auto& [eid, value] : c.switches) {
      if (eid != id) continue;
      expected = true;
      EXPECT_TRUE(sw.present) << SwitchName(id);
      EXPECT_EQ(sw.value, value) << SwitchName(id);
    }
    // An absent switch must also have an empty value. A switch given without a value is empty too,
    // so only the present flag tells them apart.
    if (!expected) {
      EXPECT_FALSE(sw.present) << SwitchName(id);
      EXPECT_EQ(sw.value, "") << SwitchName(id);
    }
  }
  // The usage text is printed exactly when parsing failed.
  if (c.mode == Mode::Unknown) {
    EXPECT_EQ(WithCrLf(printed), WithCrLf(kUsage));
  } else {
    EXPECT_EQ(printed, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CmdLineParse,
    ::testing::Values(
        // modes
        ParseCase{{}, Mode::Unknown, {}},
        ParseCase{{"inst"}, Mode::Install, {}},
        ParseCase{{"IFPROLOG"}, Mode::IfProlog, {}},
        ParseCase{{"a"}, Mode::Add, {}},
        ParseCase{{"Config"}, Mode::Config, {}},
        ParseCase{{"cr"}, Mode::CreateSession, {}},
        ParseCase{{"ifreb"}, Mode::IfRebootRequired, {}},
        ParseCase{{"ifres"}, Mode::IfRestartDlg, {}},
        ParseCase{{"handler"}, Mode::HandleRestartDlgResult, {}},
        ParseCase{{"ifre"}, Mode::Unknown, {}},        // two modes match
        ParseCase{{"c"}, Mode::Unknown, {}},           // Config, CreateSession
        ParseCase{{"handle"}, Mode::Unknown, {}},      // two Handle modes
        ParseCase{{""}, Mode::Unknown, {}},            // matches every mode
        ParseCase{{"Installs"}, Mode::Unknown, {}},    // longer than the name
        ParseCase{{"Unknown"}, Mode::Unknown, {}},     // never matched
        ParseCase{{"/Install"}, Mode::Unknown, {}},
        ParseCase{{"Install\xC4"}, Mode::Unknown, {}},
        // switches
        ParseCase{{"Add", "/ConfigXml:C:\\mf\\config.xml", "/jar", "C:\\mf\\a.jar"},
                  Mode::Add,
                  {{SwitchId::ConfigXml, "C:\\mf\\config.xml"}, {SwitchId::Jar, "C:\\mf\\a.jar"}}},
        ParseCase{{"HandlePrologResult", "/Code:", "4de"}, Mode::HandlePrologResult,
                  {{SwitchId::Code, "4de"}}},
        ParseCase{{"HandlePrologResult", "/Code", "/Hash:x"}, Mode::HandlePrologResult,
                  {{SwitchId::Code, ""}, {SwitchId::Hash, "x"}}},
        ParseCase{{"Config", "/co:1"}, Mode::Config, {{SwitchId::ConfigXml, "1"}}},
        ParseCase{{"Config", "/cod:1"}, Mode::Config, {{SwitchId::Code, "1"}}},
        ParseCase{{"Add", "/h", "x"}, Mode::Add, {{SwitchId::HotFixIni, "x"}}},
        ParseCase{{"Add", "/"}, Mode::Add, {{SwitchId::DebugLevel, ""}}},
        ParseCase{{"Add", "/:5"}, Mode::Add, {{SwitchId::DebugLevel, "5"}}},
        ParseCase{{"Add", "/x:a:b:c"}, Mode::Unknown, {}},
        ParseCase{{"Add", "/Hash:a:b:"}, Mode::Add, {{SwitchId::Hash, "a:b:"}}},
        ParseCase{{"Add", "/REBOOT", "/DebugLevel", "3"}, Mode::Add,
                  {{SwitchId::RebootToBeDefinedByInstall, ""}, {SwitchId::DebugLevel, "3"}}},
        ParseCase{{"Add", "/r", "text"}, Mode::Add,
                  {{SwitchId::RebootToBeDefinedByInstall, "text"}}},
        ParseCase{{"Install", "/UseCachedData", "/DEBUGLEVEL:7"}, Mode::Install,
                  {{SwitchId::UseCachedData, ""}, {SwitchId::DebugLevel, "7"}}},
        ParseCase{{"Add", "/Hash:a", "/hash:b"}, Mode::Unknown, {}},        // given twice
        ParseCase{{"Add", "/Jar:a", "/Hash:b", "/j:c"}, Mode::Unknown, {}}, // twice, abbreviated
        ParseCase{{"Add", "/", "/debug"}, Mode::Unknown, {}},              // twice, empty name
        ParseCase{{"Add", "stray"}, Mode::Unknown, {}},
        ParseCase{{"Add", "/jar", "a", "b"}, Mode::Unknown, {}},           // b is not consumed
        ParseCase{{"Add", "/Hash:a", "b"}, Mode::Unknown, {}},             // value already given
        ParseCase{{"Add", "/nosuch"}, Mode::Unknown, {}},
        ParseCase{{"Add", "/HashX"}, Mode::Unknown, {}},
        ParseCase{{"Add", "/Jar:a", ""}, Mode::Unknown, {}}),
    RowName);

// The value of /Code reads as any hexadecimal text does; without a value, or
// without the switch, there is no code.
TEST(CmdLine, GetCodeReadsHexadecimal) {
  struct CodeCase {
    std::vector<std::string> switches;
    bool ok;
    uint32_t code;
  };
  std::vector<CodeCase> cases = {{{"/Code"}, false, 0}, {{}, false, 0}};
  for (const HexText& h : kHexTexts) cases.push_back({{std::string("/Code:") + h.text}, h.ok, h.value});
  for (const CodeCase& c : cases) {
    std::vector<const char*> argv = {"patchwarden.exe", "HandleRestartDlgResult"};
    for (const std::string& s : c.switches) argv.push_back(s.c_str());
    CmdLine cmd(static_cast<int>(argv.size()), argv.data());
    ASSERT_EQ(cmd.GetMode(), Mode::HandleRestartDlgResult);
    uint32_t code = 77;
    EXPECT_EQ(cmd.GetCode(code), c.ok) << Describe(argv);
    EXPECT_EQ(code, c.code) << Describe(argv);
  }
}

// The name is the path without its folder and last extension, in capitals: "Pw-Tool.v2.exe" gives
// "PW-TOOL.V2", and the dot in "my.dir" has no effect. Only ASCII letters are raised, so the byte
// \xE4 stays as it is.
TEST(CmdLine, UsageNamesTheProgramFile) {
  struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\bin\\patchwarden.exe", "PATCHWARDEN"},
      {"patchwarden", "PATCHWARDEN"},
      {"C:\\my.dir\\Pw-Tool.v2.exe", "PW-TOOL.V2"},
      {"\xE4x.exe", "\xE4X"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string usage = CmdLine::UsageText(c.path);
    std::string expected = kUsage;
    // Replaces the first occurrence only; 11 is the length of "PATCHWARDEN".
    expected.replace(expected.find("PATCHWARDEN"), 11, c.name);
    EXPECT_EQ(usage, expected) << c.path;
  }
}

// The real program: the usage text reaches standard output byte for byte.
TEST(CmdLineProgram, PrintsUsageOnStandardOutput) {
  // The probe is copied under the name patchwarden.exe because the usage text takes its title from
  // the program's file name.
  ScratchDir dir("cmdline");
  std::string exe = dir.File("patchwarden.exe");
  ASSERT_TRUE(CopyFileA(BinPath("base_cmdline_probe.exe").c_str(), exe.c_str(), FALSE));

  for (const char* args : {"", " c", " Add stray", " Add /Hash:a /hash:b"}) {
    ProcessResult r = RunProcess(Quote(exe) + args);
    ASSERT_TRUE(r.started);
    // The probe returns its mode as the exit code, so this also fixes Mode::Unknown at 0.
    EXPECT_EQ(r.exitCode, 0u) << args;
    EXPECT_EQ(r.output, WithCrLf(std::string(kUsage) + "mode=Unknown\n")) << args;
  }

  // The quotes keep the path with a blank in one argument, and the colon after the drive letter
  // must stay part of the value.
  ProcessResult r = RunProcess(Quote(exe) + " add \"/ConfigXml:C:\\a b\\config.xml\" /jar x.jar");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, static_cast<DWORD>(Mode::Add));
  EXPECT_EQ(r.output, WithCrLf("mode=Add\nConfigXml=C:\\a b\\config.xml\nJar=x.jar\n"));
}
