// Program entry: usage, creator modes without a session, the session opened
// for every controller mode, the three debug-level sources, abbreviated modes.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "base/handles.h"

namespace ctltest {
namespace {

using testsupport::Quote;

// The level that the probe printed after the run.
std::string ProbedDebugLevel(const RunResult& run) {
  // Takes the last occurrence of the tag, so earlier output cannot stand in for the final level.
  // The value runs up to the first CR or LF, or to the end of the output: from "effective debug
  // level: 4\r\n" the 23 characters of the tag are skipped and "4" remains. A run that printed no
  // level yields an empty text, which fails a comparison with a number.
  const std::string tag = "effective debug level: ";
  const size_t pos = run.output.rfind(tag);
  if (pos == std::string::npos) return "";
  const size_t end = run.output.find_first_of("\r\n", pos);
  return run.output.substr(pos + tag.size(), end == std::string::npos ? std::string::npos : end - pos - tag.size());
}

// The lines of one start up to the dispatchers: the start of the run, the top
// scope, the two start-up lines and then at once the creator dispatcher.
const std::vector<std::string> kStartLines = {"", std::string(48, '-'), "main",
                                              "Hotfix packer and controller for multi-fixes", "Version 8.3.120.0",
                                              "HandleCreatorMode"};

// Clamped to the number of texts there are, so a run that stopped early gives a shorter vector and
// a readable mismatch instead of a read past the end.
std::vector<std::string> FirstTexts(const RunResult& run, size_t n) {
  return std::vector<std::string>(run.texts.begin(), run.texts.begin() + std::min(n, run.texts.size()));
}

class ControllerEntryTest : public ControllerTest {};

TEST_F(ControllerEntryTest, NoArgumentPrintsUsageStoresInternalErrorAndRetriesAtStartup) {
  OwnSession(folder_);
  const RunResult run = Controller("");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(Hex(run.exitCode), Hex(kRetryAtStartup));
  EXPECT_NE(run.output.find("Hotfix controller for multi-fixes"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("PATCHWARDEN <mode> [<switches>]"), std::string::npos) << run.output;
  // The session was opened all the same, and the broken step is on record.
  EXPECT_TRUE(run.HasLine("HandleControllerMode"));
  EXPECT_FALSE(run.HasMessage("failed to open or create session"));
  EXPECT_EQ(GetType(Item(4)), std::optional<DWORD>(REG_DWORD));
  EXPECT_EQ(GetDword(Item(4)), std::optional<DWORD>(0));
  std::vector<std::string> start = kStartLines;
  start.insert(start.end(), {"multi-fix description: " + folder_.DescriptionPath(), "HandleControllerMode",
                             "Session::OpenSession"});
  EXPECT_EQ(FirstTexts(run, start.size()), start);
  EXPECT_TRUE(InOrder(run.messages, {"no controller handler for mode Unknown"}));
}

// A controller step reads the description beside it; the trace names that
// file, or where none was found.
TEST_F(ControllerEntryTest, TheTraceNamesTheDescriptionAStepReads) {
  OwnSession(folder_);
  RunResult run = Controller("IfProlog");
  ASSERT_TRUE(run.started);
  EXPECT_TRUE(InOrder(run.messages, {"multi-fix description: " + folder_.DescriptionPath()}));
  ASSERT_TRUE(DeleteFileA(folder_.DescriptionPath().c_str()));
  run = Controller("IfProlog");
  ASSERT_TRUE(run.started);
  EXPECT_TRUE(InOrder(run.messages, {"no multi-fix description at " + folder_.DescriptionPath()}));
  EXPECT_FALSE(run.HasMessage("multi-fix description: " + folder_.DescriptionPath()));
}

// A creator run never opens the session and never reads the description
// beside the controller (whose debug level is higher than the others here).
struct CreatorCase {
  const char* name;
  // Expand puts the real folder in at run time, because the scratch folder does not exist yet when
  // the cases are built.
  std::string args;  // %D: the packing folder
  DWORD exitCode;
  const char* printed;
};
// GoogleTest finds this overload through the namespace of its argument and prints the case name in
// failures; without it the struct would be shown as raw bytes.
void PrintTo(const CreatorCase& c, std::ostream* os) { *os << c.name; }

class ControllerCreatorTest : public ControllerTest, public ::testing::WithParamInterface<CreatorCase> {};

std::string Expand(std::string text, const std::string& folder) {
  // Each pass searches from the start again until no %D is left, so the folder itself must not
  // contain "%D" or the loop would not end. With the folder C:\t, "/co:%D\config.xml" becomes
  // "/co:C:\t\config.xml".
  for (size_t pos; (pos = text.find("%D")) != std::string::npos;) text.replace(pos, 2, folder);
  return text;
}

TEST_P(ControllerCreatorTest, RunsWithoutTouchingTheSession) {
  const CreatorCase& c = GetParam();
  // The three sources get different levels: 9 in the description, 2 in the registry and 4 on the
  // command line. An effective level of 4 therefore proves that the description was left out,
  // since reading it would have given 9.
  folder_.WriteDescription(Description(kVersion, kConfigId, "9"));
  testsupport::ScratchDir pack("pack");
  ASSERT_TRUE(testsupport::WriteFileBytes(pack.File("config.xml"), "<setup>\r\n</setup>\r\n"));
  ASSERT_TRUE(testsupport::WriteFileBytes(pack.File("a.jar"), "KITRUN-ARCHIVE 1\r\n"));
  ASSERT_TRUE(testsupport::WriteFileBytes(
      pack.File("hotfix.ini"),
      "[General]\r\nID=HF-entry\r\n[Product]\r\nProductOID=1.3.6.1.4.1.7193.1\r\nVerMin=1.0\r\nVerMax=2.0\r\n"));
  // SetDword creates the session key if it is missing, so the snapshot taken next holds at least
  // this value. It has to be written before the snapshot, or the comparison after each run would
  // fail.
  ASSERT_TRUE(SetDword("DebugLevel", 2));
  bool existed = false;
  const std::vector<RegValue> before = ReadSessionKey(&existed);

  // patchwarden itself, then its start-up run by the probe, which tells the level.
  for (const bool probe : {false, true}) {
    SCOPED_TRACE(probe ? "level probe" : "patchwarden");
    // Add writes its entry into config.xml, so the file is reset before each run to give the probe
    // the same input that patchwarden had.
    ASSERT_TRUE(testsupport::WriteFileBytes(pack.File("config.xml"), "<setup>\r\n</setup>\r\n"));
    const std::string args = Expand(c.args, pack.Path());
    const RunResult run = probe ? LevelProbe(args) : Controller(args);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(Hex(run.exitCode), Hex(c.exitCode)) << run.output;
    EXPECT_NE(run.output.find(c.printed), std::string::npos) << run.output;
    // Compares the values of the whole session key with the snapshot, so a creator mode that
    // added, changed or removed one of them is caught whatever its name.
    EXPECT_EQ(ReadSessionKey(), before);
    EXPECT_EQ(FirstTexts(run, kStartLines.size()), kStartLines);
    EXPECT_FALSE(run.HasLine("HandleControllerMode"));
    EXPECT_FALSE(run.HasLine("Session::OpenSession"));
    // Only the probe's output is searched for the level; the first pass checks the exit code, the
    // trace and the registry alone.
    if (probe) {
      EXPECT_EQ(ProbedDebugLevel(run), "4") << run.output;
    }
  }
}

// The last argument turns the case name into the test name, so names must be unique and made of
// letters, digits or underscores, as GoogleTest demands. AddWithoutJar differs from Add by the
// missing /Jar and expects exit code 1 with a hint; ConfigAbbreviated shortens both the mode and
// the switch.
INSTANTIATE_TEST_SUITE_P(
    Modes, ControllerCreatorTest,
    ::testing::Values(
        CreatorCase{"Add",
                    "Add /ConfigXml:%D\\config.xml /Jar:%D\\a.jar /HotFixIni:%D\\hotfix.ini /Hash:abc "
                    "/RebootToBeDefinedByInstall /DebugLevel:4",
                    0, ""},
        CreatorCase{"AddWithoutJar", "Add /ConfigXml:%D\\config.xml /HotFixIni:%D\\hotfix.ini /Hash:abc /DebugLevel:4",
                    1, "please specify fully qualified path to hotfix jar file via /Jar:<path>"},
        CreatorCase{"ConfigAbbreviated", "conf /co:%D\\config.xml /Hash:mf-1 /DebugLevel:4", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Two descriptions are in play: config.xml in the packing folder, named by /ConfigXml, and the one
// beside the controller. The entry must land in the first and must not show up in the second. The
// ini has no VerMin or VerMax here, and the run must still succeed.
TEST_F(ControllerEntryTest, AddWritesTheEntryIntoTheNamedDescription) {
  testsupport::ScratchDir pack("pack");
  ASSERT_TRUE(testsupport::WriteFileBytes(pack.File("config.xml"), "<setup>\r\n</setup>\r\n"));
  ASSERT_TRUE(testsupport::WriteFileBytes(pack.File("a.jar"), "x"));
  ASSERT_TRUE(testsupport::WriteFileBytes(
      pack.File("hotfix.ini"), "[General]\r\nID=HF-entry\r\n[Product]\r\nProductOID=1.3.6.1.4.1.7193.1\r\n"));
  const RunResult run = Controller("Add /ConfigXml:" + pack.File("config.xml") + " /Jar:" + pack.File("a.jar") +
                             " /HotFixIni:" + pack.File("hotfix.ini") + " /Hash:abc");
  ASSERT_EQ(run.exitCode, 0u) << run.output;
  std::string xml;
  ASSERT_TRUE(testsupport::ReadFileBytes(pack.File("config.xml"), &xml));
  EXPECT_NE(xml.find("<Id>HF-entry</Id>"), std::string::npos) << xml;
  std::string beside;
  ASSERT_TRUE(testsupport::ReadFileBytes(folder_.DescriptionPath(), &beside));
  EXPECT_EQ(beside.find("HF-entry"), std::string::npos) << "written beside the controller";
}

// Every step ends its trace with its mode and its exit code, in hex and by name,
// whichever dispatcher ran it and whatever it answered.
TEST_F(ControllerEntryTest, EveryStepEndsItsTraceWithItsModeAndExitCode) {
  struct Case {
    const char* args;
    std::vector<std::pair<int, DWORD>> items;  // session items stored before the run
    DWORD exitCode;
    const char* line;
  };
  const Case cases[] = {
      {"IfProlog", {}, 0, "step IfProlog ends with exit code 0x00000000 kExitOk"},
      {"GetSessionResult", {{0, 0}, {1, 0}}, 1, "step GetSessionResult ends with exit code 0x00000001 kExitFailure"},
      {"IfRestartDlg", {{0, 0}}, kSkip, "step IfRestartDlg ends with exit code 0x00002B1E kExitSkip"},
      {"GetSessionResult", {{9, 0}}, kRetryAtOnce,
       "step GetSessionResult ends with exit code 0x80000001 kExitRetryAtOnce"},
      {"", {}, kRetryAtStartup, "step Unknown ends with exit code 0x40000001 kExitRetryAtStartup"},
      {"Config", {}, 1, "step Config ends with exit code 0x00000001 kExitFailure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    OwnSession(folder_);
    for (const auto& [index, value] : c.items) ASSERT_TRUE(SetDword(Item(index), value));
    const RunResult run = Controller(c.args);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(Hex(run.exitCode), Hex(c.exitCode)) << run.output;
    ASSERT_FALSE(run.texts.empty());
    EXPECT_EQ(run.texts.back(), c.line) << "not the last line of the step";
    EXPECT_EQ(run.messages.back(), c.line) << "not a message line";
  }
}

// The code is given in hexadecimal: 4de is 1246, which Windows defines as ERROR_CONTINUE, hence
// "continue => reboot" in the trace.
TEST_F(ControllerEntryTest, RestartDlgResultOpensTheSessionAlthoughItOnlyReadsTheCode) {
  OwnSession(folder_);
  const RunResult run = Controller("HandleRestartDlgResult /Code:4de");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(Hex(run.exitCode), Hex(0));
  EXPECT_TRUE(InOrder(run.texts, {"HandleControllerMode", "Session::OpenSession", "HandleRestartDlgResult",
                              "restart dlg result: continue => reboot"}));

  // While another controller holds the session mutex the same step is refused.
  unique_handle mutex(CreateMutexA(nullptr, FALSE, kSessionMutex));
  ASSERT_TRUE(mutex);
  // Creating the mutex does not own it; this wait does. Only WAIT_OBJECT_0 is accepted, so a
  // timeout or a mutex abandoned by a dead process ends the test here rather than blurring the
  // refusal checked below.
  ASSERT_EQ(WaitForSingleObject(mutex.get(), 5000), WAIT_OBJECT_0);
  const RunResult refused = Controller("HandleRestartDlgResult /Code:4de");
  // Must run on the thread that waited for the mutex, and comes before the checks so that their
  // outcome cannot leave the session locked for later runs.
  ReleaseMutex(mutex.get());
  EXPECT_EQ(Hex(refused.exitCode), Hex(kRetryAtStartup));
  // 258 is WAIT_TIMEOUT: the controller gave up waiting for the mutex held here. It then reports
  // the same exit code as for a command line it cannot parse, and the handler's scope must not
  // appear in the trace.
  EXPECT_TRUE(InOrder(refused.messages, {"cannot acquire mutex: 258", "failed to open or create session"}));
  EXPECT_FALSE(refused.HasLine("HandleRestartDlgResult"));
}

// The effective level is the greatest (unsigned) of the registry value, the
// switch and the description's value; unusable sources are ignored.
struct LevelCase {
  const char* name;
  // The three registry fields all write the same value, DebugLevel, in the order declared here. A
  // case should set one at most, because a later one would replace an earlier one; with none set
  // the value stays deleted.
  std::optional<DWORD> registryDword;
  std::optional<std::string> registryString;  // a REG_SZ does not count
  std::optional<std::string> registryBinary;  // nor does a REG_BINARY, even of 4 bytes
  std::string switchText;                    // empty: no switch
  std::string descriptionText;               // empty: no element
  // Decimal text as the probe prints it, so levels above the signed range are written as large
  // positive numbers.
  const char* expected;
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class ControllerDebugLevelTest : public ControllerTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ControllerDebugLevelTest, EffectiveLevelIsTheGreatestOfTheThreeSources) {
  const LevelCase& c = GetParam();
  folder_.WriteDescription(Description(kVersion, kConfigId, c.descriptionText));
  OwnSession(folder_);
  // OwnSession clears only the sn items and snl0, so a level left in the session key has to be
  // removed here, before the case sets its own.
  DeleteValue("DebugLevel");
  if (c.registryDword) {
    ASSERT_TRUE(SetDword("DebugLevel", *c.registryDword));
  }
  if (c.registryString) {
    ASSERT_TRUE(SetString("DebugLevel", *c.registryString));
  }
  if (c.registryBinary) {
    ASSERT_TRUE(SetValue("DebugLevel", REG_BINARY, *c.registryBinary));
  }
  // IfProlog serves as a cheap controller mode: with the items cleared it reports that the prolog
  // must run and exits with 0, so the level is the only thing that varies between cases.
  const RunResult run = LevelProbe("IfProlog" + (c.switchText.empty() ? "" : " /DebugLevel:" + c.switchText));
  ASSERT_TRUE(run.started);
  EXPECT_EQ(Hex(run.exitCode), Hex(0));
  EXPECT_TRUE(run.HasMessage("must run prolog code"));
  EXPECT_EQ(ProbedDebugLevel(run), c.expected) << run.output;
}

// Negative texts wrap to unsigned: "-1" becomes 4294967295 and beats 7. RegistryUnsigned works the
// other way round, since 0xFFFFFFF0 read as signed would be -16 and lose to 4. The binary case
// holds the four bytes of a little-endian 9, so the expected 0 shows that the type is checked and
// not just the size; its explicit length of 4 keeps the zero bytes in the string.
INSTANTIATE_TEST_SUITE_P(
    Sources, ControllerDebugLevelTest,
    ::testing::Values(
        LevelCase{"RegistryWins", 7u, std::nullopt, std::nullopt, "2", "3", "7"},
        LevelCase{"NegativeDescriptionIsHuge", 7u, std::nullopt, std::nullopt, "2", "-1", "4294967295"},
        LevelCase{"SwitchOnly", std::nullopt, std::nullopt, std::nullopt, "2", "", "2"},
        LevelCase{"SwitchNotNumeric", 1u, std::nullopt, std::nullopt, "abc", "5", "5"},
        LevelCase{"RegistryStringIgnored", std::nullopt, std::string("9"), std::nullopt, "", "", "0"},
        LevelCase{"RegistryUnsigned", 0xFFFFFFF0u, std::nullopt, std::nullopt, "3", "4", "4294967280"},
        LevelCase{"NegativeSwitch", 2u, std::nullopt, std::nullopt, "-1", "", "4294967295"},
        LevelCase{"RegistryBinaryIgnored", std::nullopt, std::nullopt, std::string("\x09\0\0\0", 4), "", "", "0"},
        LevelCase{"DescriptionNotNumeric", 1u, std::nullopt, std::nullopt, "", "x3", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Abbreviations dispatch as the full names; an ambiguous one is a command line
// that cannot be parsed.
struct AbbreviationCase {
  const char* name;
  std::string mode;
  // Indexes of the sn items that are stored as 0 before the run; what a handler answers depends on
  // which of them exist.
  std::vector<int> items;
  DWORD exitCode;
  const char* scope;    // empty: no handler runs
  const char* message;  // empty: nothing to check
};
void PrintTo(const AbbreviationCase& c, std::ostream* os) { *os << c.name; }

class ControllerAbbreviationTest : public ControllerTest, public ::testing::WithParamInterface<AbbreviationCase> {};

TEST_P(ControllerAbbreviationTest, DispatchesAsTheFullName) {
  const AbbreviationCase& c = GetParam();
  OwnSession(folder_);
  // Runs after OwnSession, which would otherwise clear these items again.
  for (int i : c.items) ASSERT_TRUE(SetDword(Item(i), 0));
  const RunResult run = Controller(c.mode);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(Hex(run.exitCode), Hex(c.exitCode));
  // A case with a scope expects its handler to run without printing anything. One without a scope
  // expects the usage text and an sn4 of 0, the same path as a call without arguments.
  if (*c.scope) {
    EXPECT_TRUE(run.HasLine(c.scope));
    EXPECT_TRUE(run.HasMessage(c.message)) << ::testing::PrintToString(run.messages);
    EXPECT_EQ(run.output, "");
  } else {
    EXPECT_NE(run.output.find("list of modes:"), std::string::npos) << run.output;
    EXPECT_EQ(GetDword(Item(4)), std::optional<DWORD>(0)) << "InternalError not stored";
    EXPECT_TRUE(run.HasMessage("no controller handler for mode Unknown"));
  }
}

// The shortest usable form is bounded from both sides: "ifreb" reaches IfRebootRequired, while
// "ifre", one letter less, is refused. For IfProlog the presence of sn3 decides: with it the
// answer is kSkip, without it 0. The last case has a valid mode, but the stray word after it makes
// the whole command line fail.
INSTANTIATE_TEST_SUITE_P(
    Modes, ControllerAbbreviationTest,
    ::testing::Values(
        AbbreviationCase{"ifpro", "ifpro", {3}, kSkip, "IfProlog", "prolog was already executed, don't run"},
        AbbreviationCase{"IfPrologFull", "IfProlog", {3}, kSkip, "IfProlog",
                         "prolog was already executed, don't run"},
        AbbreviationCase{"IFPROLOG", "IFPROLOG", {}, 0, "IfProlog", "must run prolog code"},
        AbbreviationCase{"getsess", "getsess", {0}, 0, "GetSessionResult", "no failed detected, report success"},
        AbbreviationCase{"ifreb", "ifreb", {5}, 1, "IfRebootRequired", "reboot request pending"},
        AbbreviationCase{"ifre", "ifre", {}, kRetryAtStartup, "", ""},
        AbbreviationCase{"c", "c", {}, kRetryAtStartup, "", ""},
        AbbreviationCase{"BadSwitch", "IfProlog stray", {}, kRetryAtStartup, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ctltest
