// Expansion of references in values read from the description: variables,
// path macros, "%%", a lone "%", and references that never end.
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "description/install_config.h"
#include "paths.h"
#include "test_files.h"
#include "base/tracelog.h"

using testsupport::ScratchDir;

namespace {

// GetTempPathA ends its result with a backslash, so the expected values append straight to it:
// "%tmp%x" is temp + "x".
std::string TempPath() {
  char buffer[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, buffer);
  return buffer;
}

// A null module handle stands for the running executable. The cut at the last backslash leaves no
// separator at the end, so expected values add "\\files" themselves.
std::string ModuleFolder() {
  char buffer[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  std::string path = buffer;
  return path.substr(0, path.rfind('\\'));
}

// FALSE tells the shell not to create a folder that is missing, so asking leaves the system as it
// was.
std::string Folder(int csidl) {
  char buffer[MAX_PATH + 1] = {};
  SHGetSpecialFolderPathA(nullptr, buffer, csidl, FALSE);
  return buffer;
}

// Each test gets a freshly written description. Its variables cover a chain (JAR to BASE to a
// macro), a name shared with a macro (TMP), one that names itself (SELF) and two that name each
// other (PING, PONG).
class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("config.xml");
    // The bytes are UTF-8, so the accented element name takes two bytes here, while the test asks
    // for it with the single ANSI byte E9.
    ASSERT_TRUE(testsupport::WriteFileBytes(path_,
        "<setup>\r\n<config>\r\n<variables>\r\n"
        "<BASE>%MODULE_PATH%\\files</BASE>\r\n"
        "<JAR>%BASE%\\a.jar</JAR>\r\n"
        "<TMP>C:\\mytmp\\</TMP>\r\n"
        "<SELF>x%SELF%</SELF>\r\n"
        "<PING>p%PONG%</PING>\r\n"
        "<PONG>q%PING%</PONG>\r\n"
        "<PERCENT>100%%</PERCENT>\r\n"
        "<EMPTY></EMPTY>\r\n"
        "<caf\xC3\xA9>latin</caf\xC3\xA9>\r\n"
        "</variables>\r\n</config>\r\n"
        "<hotfix><v>%JAR%</v><w>%SELF%</w></hotfix>\r\n"
        "</setup>\r\n"));
    ASSERT_EQ(config_.Open(path_), 0);
  }
  // Declared first, so the folder is destroyed last, after config_ has gone.
  ScratchDir dir_{"expand"};
  std::string path_;
  CInstallConfig config_;
};

TEST_F(ExpandTest, ReferencesAreReplaced) {
  const std::string module = ModuleFolder();
  const std::string temp = TempPath();
  // "%JAR%" turns into "%BASE%\\a.jar", then "%MODULE_PATH%\\files\\a.jar", then the module's
  // folder with "\\files\\a.jar": text put in for a reference is expanded again.
  struct Case {
    std::string text;
    std::string expanded;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"50%", "50%"},                                        // a lone "%" stays
      {"a%%b%%", "a%b%"},                                    // "%%" is one "%"
      {"%BASE%\\a.jar", module + "\\files\\a.jar"},          // a variable chaining into a macro
      {"%JAR%", module + "\\files\\a.jar"},                  // variables through variables
      {"%module_path%", module},                             // macros without letter case
      {"%tmp%x", temp + "x"},                                // no variable "tmp": the macro
      {"%TMP%x", "C:\\mytmp\\x"},                            // a variable hides the macro
      {"%TEMP%", temp},
      {"%temp%", temp},
      {"%UNKNOWN%%TEMP%", "%UNKNOWN%" + temp},              // unknown stays, the scan goes on
      {"%base%", "%base%"},                                  // variable names keep their letter case
      {"%PERCENT%", "100%"},
      {"[%EMPTY%]", "[]"},
      {"%caf\xE9%", "latin"},                                // an ANSI name of a UTF-8 element
      {"%" + std::string(300, 'x') + "%", ""},              // too long for a macro
      {"%a b%c%", "%a b%c%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text itself is not in the file; only the variables it names come from there.
    EXPECT_EQ(config_.ExpandValue(c.text), c.expanded);
  }
}

// The same expansion, reached through reads by path and by variable name. A missing variable reads
// as empty here, while an unknown reference inside a text stays as written.
TEST_F(ExpandTest, ValuesReadAreExpanded) {
  EXPECT_EQ(config_.GetValue("/setup/hotfix/v", true), ModuleFolder() + "\\files\\a.jar");
  EXPECT_EQ(config_.GetVariable("BASE", true), ModuleFolder() + "\\files");
  EXPECT_EQ(config_.GetVariable("MISSING", true), "");
}

TEST_F(ExpandTest, SelfReferencesEnd) {
  // Every replacement of %SELF% adds one "x" and brings %SELF% back, so at the limit there are
  // kMaxExpandDepth letters and one reference left unexpanded.
  const std::string depth(CInstallConfig::kMaxExpandDepth, 'x');
  EXPECT_EQ(config_.GetValue("/setup/hotfix/w", true), depth + "%SELF%");
  std::string pingPong = config_.ExpandValue("%PING%");
  // PING gives "p%PONG%" and PONG gives "q%PING%", so the letters alternate until the depth runs
  // out and a reference stays at the end.
  EXPECT_EQ(pingPong.substr(0, 4), "pqpq");
  EXPECT_EQ(pingPong.back(), '%');
  EXPECT_LT(pingPong.size(), 40u);
}

TEST(ExpandFanOut, EndsAfterABoundedNumberOfReplacements) {
  // W0 names W1 ten times, W1 names W2 ten times: 111 replacements, all made.
  // F0 to F7 do the same over eight levels: 10^8 replacements if unbounded.
  std::string variables;
  // Ten references side by side. One %W0% plus ten %W1% plus a hundred %W2% makes the 111
  // replacements.
  auto tenTimes = [](const std::string& name) {
    std::string text;
    for (int i = 0; i < 10; ++i) text += "%" + name + "%";
    return text;
  };
  variables = "<W2>y</W2><W1>" + tenTimes("W2") + "</W1><W0>" + tenTimes("W1") + "</W0><F8>y</F8>";
  // Each level names the next, and F8 holds the single "y". The nesting is only nine deep, so it
  // is the number of replacements that has to be limited, not the depth.
  for (int level = 0; level < 8; ++level)
    variables += "<F" + std::to_string(level) + ">" + tenTimes("F" + std::to_string(level + 1)) + "</F" +
                 std::to_string(level) + ">";
  ScratchDir dir{"fanout"};
  const std::string path = dir.File("config.xml");
  ASSERT_TRUE(testsupport::WriteFileBytes(path, "<setup><config><variables>" + variables +
                                                    "</variables></config><v>%W0%</v><f>%F0%</f></setup>"));
  CInstallConfig config;
  ASSERT_EQ(config.Open(path), 0);
  EXPECT_EQ(config.GetValue("/setup/v", true), std::string(100, 'y'));
  std::string fanned = config.GetValue("/setup/f", true);
  size_t ys = static_cast<size_t>(std::count(fanned.begin(), fanned.end(), 'y'));
  EXPECT_GT(ys, 0u);
  // A "y" appears only when a %F8% is replaced, so there can't be more of them than replacements
  // allowed.
  EXPECT_LE(ys, static_cast<size_t>(CInstallConfig::kMaxExpansions));
  EXPECT_NE(fanned.find("%F"), std::string::npos);  // the rest left as it stands
  // One replacement puts in at most 40 characters, ten references of four, so a limited number of
  // replacements limits the length too.
  EXPECT_LT(fanned.size(), 100000u);
}

using desctest::TraceLines;

std::string Repeat(const std::string& piece, size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Each "%" is found once: a value of hundreds of thousands of references
// expands at once (scanning from the value's start for every "%" took minutes).
TEST(ExpandCost, LongValuesExpandInOneScan) {
  // Chosen to stay under the 1 MiB bound on expansion: the pairs take 600000 bytes, the unknown
  // references 900000.
  constexpr size_t kTimes = 300000;
  struct Case {
    const char* what;
    std::string stored;
    std::string expanded;
  } cases[] = {
      {"percent pairs", Repeat("%%", kTimes), std::string(kTimes, '%')},
      {"unknown references", Repeat("%U%", kTimes), Repeat("%U%", kTimes)},
  };
  ScratchDir dir{"cost"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.File("config.xml");
    ASSERT_TRUE(testsupport::WriteFileBytes(path, "<setup><hotfix><DebugLevel>" + c.stored +
                                                      "</DebugLevel></hotfix></setup>"));
    CInstallConfig config;
    ASSERT_EQ(config.Open(path), 0);
    std::string value = config.GetValue("/setup/hotfix/DebugLevel", true);
    EXPECT_EQ(value.size(), c.expanded.size());
    // Compared as a bool, so a failure does not print two strings of hundreds of thousands of
    // characters.
    EXPECT_TRUE(value == c.expanded);
  }
}

// The expansion of one value may grow to 1 MiB (or the value's own length,
// when that is longer); beyond it the read fails with a trace line.
TEST(ExpandBound, AValueThatWouldGrowBeyondTheBoundFailsItsRead) {
  const std::string big(64 * 1024, 'b');  // 16 references of it make 1 MiB
  const std::string mega(1024 * 1024, 'm');
  // BIG is 65536 bytes: 16 references make exactly 1048576, which still passes, and 17 make
  // 1114112. NEST holds 20 of them, 1310720 bytes, behind one short reference. The last value is
  // longer than 1 MiB before expansion, so its own length is the bound, and "%%" shrinks to one
  // character.
  struct Case {
    const char* what;
    std::string value;
    size_t expandedSize;  // 0: the read fails
  } cases[] = {
      {"exactly the bound", Repeat("%BIG%", 16), 16 * big.size()},
      {"one reference more", Repeat("%BIG%", 17), 0},
      {"a thousand references of 1 MiB", Repeat("%MEGA%", 1000), 0},
      {"nested beyond the bound", "%NEST%", 0},
      {"a long value of its own", std::string(3 * 1024 * 1024, 'x') + "%%", 3 * 1024 * 1024 + 1},
  };
  ScratchDir dir{"bound"};
  const std::string path = dir.File("config.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(testsupport::WriteFileBytes(
        path, "<setup><config><variables><BIG>" + big + "</BIG><MEGA>" + mega + "</MEGA><NEST>" +
                  Repeat("%BIG%", 10) + Repeat("%BIG%", 10) + "</NEST></variables></config><v>" + c.value +
                  "</v></setup>"));
    CInstallConfig config;
    ASSERT_EQ(config.Open(path), 0);
    TraceLines trace;
    // Filled beforehand, so the check for "" below shows that a failed read clears the caller's
    // string.
    std::string value = "stale";
    bool read = config.ReadValue("/setup/v", true, value);
    bool traced = trace.Has("cannot read /setup/v: its expanded value would be longer than 1048576 bytes");
    if (c.expandedSize == 0) {
      EXPECT_FALSE(read);
      EXPECT_EQ(value, "");
      EXPECT_TRUE(traced);
      // GetValue returns only the text, so this failure looks the same as an empty element;
      // ReadValue tells the two apart.
      EXPECT_EQ(config.GetValue("/setup/v", true), "");
    } else {
      EXPECT_TRUE(read);
      EXPECT_EQ(value.size(), c.expandedSize);
      EXPECT_FALSE(traced);
    }
  }
}

TEST(PathMacros, GiveTheSystemFolders) {
  const std::string temp = TempPath();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(ExpandPathMacro("%TMP%"), temp);
  EXPECT_EQ(ExpandPathMacro("%Tmp%").back(), '\\');
  // Both names give one folder, and the next check ties it to CSIDL_DESKTOPDIRECTORY, the desktop
  // of the current user.
  EXPECT_EQ(ExpandPathMacro("%COMMON_DESKTOPDIRECTORY%"), ExpandPathMacro("%DESKTOPDIRECTORY%"));
  EXPECT_EQ(ExpandPathMacro("%DESKTOPDIRECTORY%"), Folder(CSIDL_DESKTOPDIRECTORY));
  char windows[MAX_PATH + 1] = {};
  GetWindowsDirectoryA(windows, MAX_PATH);
  // Letter case is ignored, as the two sources may spell the same folder differently.
  EXPECT_EQ(lstrcmpiA(ExpandPathMacro("%WINDOWS%").c_str(), windows), 0);
  EXPECT_EQ(ExpandPathMacro("%PROGRAM_FILES_COMMON%"), Folder(CSIDL_PROGRAM_FILES_COMMON));
  EXPECT_EQ(ExpandPathMacro("%APPDATA%"), Folder(CSIDL_APPDATA));
  EXPECT_EQ(ExpandPathMacro("%MODULE_PATH%"), ModuleFolder());
  for (const char* name : {"%WINDOWS%", "%SYSTEM%", "%PROGRAM_FILES%", "%PERSONAL%", "%COMMON_APPDATA%"}) {
    SCOPED_TRACE(name);
    std::string folder = ExpandPathMacro(name);
    EXPECT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), '\\');
    // An unknown macro comes back as it was given, so a result that differs from the name shows it
    // was recognised.
    EXPECT_NE(folder, name);
  }
  EXPECT_EQ(ExpandPathMacro("%NOPE%"), "%NOPE%");
  // With both percent signs 258 letters make 260 characters, MAX_PATH, and the result is empty.
  // The 259 of the next line are the longest unknown name returned unchanged.
  EXPECT_EQ(ExpandPathMacro("%" + std::string(258, 'a') + "%"), "");  // 260 characters
  EXPECT_EQ(ExpandPathMacro("%" + std::string(257, 'a') + "%"), "%" + std::string(257, 'a') + "%");
}

}  // namespace
