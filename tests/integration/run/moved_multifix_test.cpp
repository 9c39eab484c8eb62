// A multi-fix packed by Add and Config with archive paths under %MODULE_PATH%,
// then copied to another folder and run there by the stand-in update agent:
// the copy installs its own archives, not those of the folder it was packed in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_world.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using runtest::kOidA;
using runtest::kOidB;
using runtest::RunWorld;
using runtest::TraceTail;
using testsupport::Quote;

// Copies a folder with its files and subfolders.
bool CopyTree(const std::string& from, const std::string& to) {
  // An existing target folder makes this fail, so a copy is never merged into older content. A
  // subfolder's target is created the same way by the recursive call.
  if (!CreateDirectoryA(to.c_str(), nullptr)) return false;
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((from + "\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    const std::string name = found.cFileName;
    // Both entries name folders, so without this skip the recursion would copy the folder into
    // itself or climb to its parent.
    if (name == "." || name == "..") continue;
    // Each copy stands before "&& ok", so one failure turns the result false but the remaining
    // entries are still copied.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      ok = CopyTree(from + "\\" + name, to + "\\" + name) && ok;
    else
      ok = CopyFileA((from + "\\" + name).c_str(), (to + "\\" + name).c_str(), TRUE) && ok;
  } while (FindNextFileA(find, &found));
  FindClose(find);
  return ok;
}

struct Packed {
  const char* folder;
  const char* id;
  const char* oid;
};
// The order matters: the test later replaces the archive of kHotfixes[1] in the copy, and hf-b is
// the folder whose path it looks up in the description.
const Packed kHotfixes[] = {{"hf-a", "HF-MOVE-A", kOidA}, {"hf-b", "HF-MOVE-B", kOidB}};

// The archive of a hotfix that installs with `result`.
std::string Archive(const Packed& p, unsigned long result) {
  KitArchive kit;
  kit.id = p.id;
  kit.oid = p.oid;
  kit.result = result;
  // With 1603 nothing is recorded, so a failed hotfix must stay out of the policy table that the
  // test queries at the end.
  kit.record = result == 0;
  return FormatKitArchive(kit);
}

TEST(MovedMultifix, ACopyInstallsItsOwnArchives) {
  RunWorld world("moved");
  const std::string packed = world.ControllerFolder();
  const std::string description = packed + "\\hotfix.xml";

  // Packed beside the controller, as it ships: Add starts the description.
  for (const Packed& p : kHotfixes) {
    const std::string folder = packed + "\\" + p.folder;
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    ASSERT_TRUE(testsupport::WriteFileBytes(folder + "\\hotfix.jar", Archive(p, 0)));
    // The range 1.0 to 9.9 contains the product version 2.0 that the store gets below, so both
    // hotfixes apply.
    ASSERT_TRUE(testsupport::WriteFileBytes(folder + "\\hotfix.ini", std::string("[General]\r\nID=") + p.id +
                                                                          "\r\n[Product]\r\nProductOID=" + p.oid +
                                                                          "\r\nVerMin=1.0\r\nVerMax=9.9\r\n"));
    // The archive path goes in with %MODULE_PATH% as literal text, while the description and the
    // ini file are given by their real paths.
    testsupport::ProcessResult add = testsupport::RunProcess(
        Quote(world.Controller()) + " Add /ConfigXml:" + Quote(description) + " /Jar:%MODULE_PATH%\\" + p.folder +
        "\\hotfix.jar /HotFixIni:" + Quote(folder + "\\hotfix.ini") + " /Hash:" + p.id);
    EXPECT_EQ(add.exitCode, 0u) << add.output;
  }
  testsupport::ProcessResult config =
      testsupport::RunProcess(Quote(world.Controller()) + " Config /ConfigXml:" + Quote(description) + " /Hash:MOVED-1");
  ASSERT_EQ(config.exitCode, 0u) << config.output;
  std::string text;
  ASSERT_TRUE(testsupport::ReadFileBytes(description, &text));
  // The variable has to survive packing unexpanded. An absolute path here would tie every copy to
  // the folder it was packed in.
  EXPECT_THAT(text, HasSubstr("<FilePath>%MODULE_PATH%\\hf-b\\hotfix.jar</FilePath>"));

  // The copy: its second archive now fails, the packed folder's does not.
  const std::string moved = world.Root() + "\\moved";
  ASSERT_TRUE(CopyTree(packed, moved));
  // Only the copy gets the failing archive, which makes the two folders tell apart: a run that
  // used the packed archives would install both hotfixes and report success.
  ASSERT_TRUE(testsupport::WriteFileBytes(moved + "\\hf-b\\hotfix.jar", Archive(kHotfixes[1], 1603)));

  world.WriteStore({{kOidA, "2.0", {}}, {kOidB, "2.0", {}}});
  ASSERT_TRUE(world.StartAgent());
  // Marked after Add and Config have run, so the trace text checked below holds only what follows.
  TraceTail tail;
  testsupport::RunOptions options;
  options.timeoutMs = 120000;
  // The command is built by hand because RunKro would name the controller in the packed folder.
  testsupport::ProcessResult run = testsupport::RunProcess(
      Quote(testsupport::BinPath("kroagent.exe")) + " " + Quote("/Controller:" + moved + "\\patchwarden.exe"),
      options);
  EXPECT_THAT(run.output, HasSubstr("GetSessionResult         exit 0x00000001"));
  EXPECT_EQ(run.exitCode, 1u) << run.output;

  const std::string launcher = world.KitrunLog();
  EXPECT_THAT(launcher, HasSubstr("/J:" + moved + "\\hf-a\\hotfix.jar"));
  EXPECT_THAT(launcher, HasSubstr("/J:" + moved + "\\hf-b\\hotfix.jar"));
  // The closing backslash limits the match to paths inside the packed folder.
  EXPECT_THAT(launcher, Not(HasSubstr("/J:" + packed + "\\")));
  const std::string trace = tail.Text();
  EXPECT_THAT(trace, HasSubstr("multi-fix description: " + moved + "\\hotfix.xml"));
  EXPECT_THAT(trace, HasSubstr("Hotfix installation failed; kitrunner returned: 1603"));
  EXPECT_THAT(world.GetPolicy(std::string(kOidA) + ".2.9.10").output, HasSubstr("HF-MOVE-A"));
  EXPECT_THAT(world.GetPolicy(std::string(kOidB) + ".2.9.10").output, Not(HasSubstr("HF-MOVE-B")));
}

}  // namespace
