// The launcher stand-in on its own: unpack, install with the archive's result
// code, and its answers to what it cannot use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "archive.h"
#include "paths.h"
#include "process.h"

namespace {

using ::testing::HasSubstr;
using testsupport::BinPath;
using testsupport::Quote;
using testsupport::RunProcess;

class KitrunTest : public ::testing::Test {
 protected:
  std::string Kitrun() const { return Quote(BinPath("kitrun.exe")); }
  // The default name holds a blank, so tests that keep it also exercise unquoted paths. A failed
  // write is reported but the path is still returned.
  std::string WriteArchive(const KitArchive& kit, const std::string& name = "a b.kit") {
    std::string path = dir_.File(name);
    EXPECT_TRUE(testsupport::WriteFileBytes(path, FormatKitArchive(kit)));
    return path;
  }
  testsupport::ScratchDir dir_{"kitrun"};
};

// KitrunTest already derives from Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class KitrunResultTest : public KitrunTest, public ::testing::WithParamInterface<DWORD> {};

// The archive path and the folder hold blanks; unpack then install answers
// the archive's code.
TEST_P(KitrunResultTest, InstallAnswersArchiveResult) {
  KitArchive kit;
  kit.id = "HF-K";
  kit.oid = "1.3.6.1.4.1.7193.30.9";
  kit.result = GetParam();
  // Without recording, the exit code depends on the archive alone and no agent is needed.
  kit.record = false;
  const std::string archive = WriteArchive(kit);
  const std::string folder = dir_.File("un pack");
  // Neither path is quoted, so the launcher must take "a b.kit" and "un pack" whole, up to the
  // next switch.
  auto unpack = RunProcess(Kitrun() + " /J:" + archive + " /D:" + folder + " /E");
  ASSERT_EQ(unpack.exitCode, 0u) << unpack.output;
  std::string package;
  // Unpacking leaves the archive byte for byte under the package name, which the later /P: call
  // then works from.
  ASSERT_TRUE(testsupport::ReadFileBytes(folder + "\\" + kKitPackageName, &package));
  EXPECT_EQ(package, FormatKitArchive(kit));
  auto install = RunProcess(Kitrun() + " /P:" + folder + " /OI /Q /NoReboot");
  EXPECT_EQ(install.exitCode, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Results, KitrunResultTest, ::testing::Values(0u, 15u, 3010u, 1u));

TEST_F(KitrunTest, FailuresHaveTheirOwnCodes) {
  KitArchive failing;
  failing.unpackResult = 2;
  const std::string failingArchive = WriteArchive(failing, "fail.kit");
  testsupport::WriteFileBytes(dir_.File("junk.kit"), "not an archive\r\n");
  // The last two rows cover unusable command lines: no switches, and /J: without the /D: folder to
  // unpack into.
  struct Case {
    std::string args;
    DWORD code;
  } cases[] = {
      {" /J:" + failingArchive + " /D:" + dir_.File("f") + " /E", 2},
      {" /J:" + dir_.File("missing.kit") + " /D:" + dir_.File("f") + " /E", ERROR_FILE_NOT_FOUND},
      {" /J:" + dir_.File("junk.kit") + " /D:" + dir_.File("f") + " /E", ERROR_INVALID_DATA},
      {" /P:" + dir_.File("nothing unpacked") + " /OI /Q /NoReboot", ERROR_PATH_NOT_FOUND},
      {"", ERROR_INVALID_PARAMETER},
      {" /J:" + failingArchive + " /E", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    auto r = RunProcess(Kitrun() + c.args);
    EXPECT_EQ(r.exitCode, c.code) << c.args;
  }
  // A failing unpack leaves no package behind.
  EXPECT_EQ(GetFileAttributesA(dir_.File("f").c_str()), INVALID_FILE_ATTRIBUTES);
}

// Recording needs the agent: without one the installation fails (1603).
TEST_F(KitrunTest, RecordingWithoutAgentFails) {
  KitArchive kit;
  kit.id = "HF-R";
  kit.oid = "1.3.6.1.4.1.7193.30.9";
  // record keeps its default here, so the installation does try to record.
  const std::string archive = WriteArchive(kit);
  const std::string folder = dir_.File("pkg");
  ASSERT_EQ(RunProcess(Kitrun() + " /J:" + archive + " /D:" + folder + " /E").exitCode, 0u);
  // The pipe name has no listener, while KITRUN_AGENT names the real program. The failure
  // therefore comes from the agent not answering, not from a missing executable.
  SetEnvironmentVariableA("KAVO_PIPE", "pw-kitrun-no-agent-here");
  SetEnvironmentVariableA("KITRUN_AGENT", BinPath("kavoagent.exe").c_str());
  auto r = RunProcess(Kitrun() + " /P:" + folder + " /OI /Q /NoReboot");
  EXPECT_EQ(r.exitCode, 1603u);
}

// An answers file (KITRUN_ANSWERS) makes one archive answer as this machine
// is told to: its line for the hotfix wins over the archive.
TEST_F(KitrunTest, AnswersFileOverridesTheArchive) {
  KitArchive kit;
  kit.id = "HF-A";
  kit.oid = "1.3.6.1.4.1.7193.30.9";
  // 7 appears in no answers line, so seeing it proves that the archive's own result was used.
  kit.result = 7;
  kit.record = false;
  const std::string archive = WriteArchive(kit);
  const std::string folder = dir_.File("answered");
  ASSERT_EQ(RunProcess(Kitrun() + " /J:" + archive + " /D:" + folder + " /E").exitCode, 0u);
  // The first row puts a comment and another hotfix's line ahead of the matching one. HF-AB begins
  // with HF-A, so that row shows that ids are compared whole. A crash shows up as the exception
  // code in the process's exit code.
  struct Case {
    const char* name;
    std::string answers;
    DWORD code;
  } cases[] = {
      {"a failure code", "# machine 1\nHF-B result=0\nHF-A result=1603 record=0\n", 1603},
      {"a crash", "HF-A crash=1\n", EXCEPTION_ACCESS_VIOLATION},
      {"no line for the hotfix", "HF-AB result=1\n", 7},
      {"a key that does not exist", "HF-A colour=red\n", ERROR_INVALID_DATA},
      {"the hotfix id changed", "HF-A id=HF-X\n", ERROR_INVALID_DATA},
  };
  const std::string answers = dir_.File("answers.txt");
  SetEnvironmentVariableA("KITRUN_ANSWERS", answers.c_str());
  for (const Case& c : cases) {
    // Each kitrun run is a new process, so rewriting the same file is enough to change its
    // answers.
    ASSERT_TRUE(testsupport::WriteFileBytes(answers, c.answers));
    auto r = RunProcess(Kitrun() + " /P:" + folder + " /OI /Q /NoReboot");
    EXPECT_EQ(r.exitCode, c.code) << c.name;
  }
  // Later child processes would inherit the variable and take their results from this file.
  SetEnvironmentVariableA("KITRUN_ANSWERS", nullptr);
}

TEST(KitArchiveFormat, AnswersKeepRecordDefaults) {
  KitArchive a;
  a.id = "X";
  a.result = 0;
  std::string error;
  // The line gives no record key, so the default follows the new result: 3010 turns recording off.
  ASSERT_TRUE(ApplyKitAnswers("X result=3010 delay=5\n", a, error)) << error;
  EXPECT_EQ(a.result, 3010u);
  EXPECT_EQ(a.delayMs, 5u);
  EXPECT_FALSE(a.record);  // a failed installation records nothing unless told
  // The same object goes from false back to true, so the default is worked out again on each call
  // and not kept from the last one.
  ASSERT_TRUE(ApplyKitAnswers("X result=15\n", a, error)) << error;
  EXPECT_TRUE(a.record);
  EXPECT_FALSE(ApplyKitAnswers("\n\nX result=abc\n", a, error));
  EXPECT_NE(error.find("line 3"), std::string::npos) << error;
}

TEST(KitArchiveFormat, RoundTripAndDefaults) {
  KitArchive a;
  a.id = "X";
  a.oid = "1.2";
  a.result = 15;
  a.delayMs = 250;
  KitArchive b;
  std::string error;
  ASSERT_TRUE(ParseKitArchive(FormatKitArchive(a), b, error)) << error;
  EXPECT_EQ(b.id, "X");
  EXPECT_EQ(b.result, 15u);
  EXPECT_EQ(b.delayMs, 250u);
  EXPECT_TRUE(b.record);
  // b still holds record=true from the round trip, so false here shows that parsing applies the
  // default and does not leave the old value.
  ASSERT_TRUE(ParseKitArchive("KITRUN-ARCHIVE 1\nresult=3010\n", b, error));
  EXPECT_FALSE(b.record);  // a failed installation records nothing by default
  EXPECT_FALSE(ParseKitArchive("KITRUN-ARCHIVE 1\nresult=abc\n", b, error));
  EXPECT_FALSE(ParseKitArchive("KITRUN-ARCHIVE 1\ncolour=red\n", b, error));
  // Empty text fails because even the header line is absent.
  EXPECT_FALSE(ParseKitArchive("", b, error));
}

}  // namespace
