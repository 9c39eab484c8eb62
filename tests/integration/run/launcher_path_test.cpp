// The launcher path comes from the management agent's registry key: the
// "InstallationDirectory" value, at most 246 bytes of it, always terminated,
// followed by "\kitrun.exe".
#include <gtest/gtest.h>

#include <string>

#include "controller/hotfix_install.h"
#include "run_world.h"

namespace {

using runtest::kAgentKey;

// expectedPath is compared only when expectedResult is 0, so refused cases leave it empty.
struct LauncherCase {
  const char* name;
  DWORD type;
  std::string data;
  DWORD expectedResult;
  std::string expectedPath;
};

void PrintTo(const LauncherCase& c, std::ostream* os) { *os << c.name; }

class LauncherPathTest : public ::testing::TestWithParam<LauncherCase> {
 protected:
  // Copies the machine's real key before the test body changes it and puts the values back when
  // the test ends.
  runtest::SavedRegistryKey saved_{kAgentKey};
};

TEST_P(LauncherPathTest, ReadsInstallationDirectory) {
  const LauncherCase& c = GetParam();
  saved_.Clear();
  // The bytes are stored exactly as given, with no NUL added, so each case decides whether its
  // data is terminated.
  ASSERT_TRUE(runtest::RegSetRaw(kAgentKey, "InstallationDirectory", c.type, c.data));
  std::string path = "untouched";
  EXPECT_EQ(GetLauncherPath(path), c.expectedResult);
  if (c.expectedResult == 0) {
    EXPECT_EQ(path, c.expectedPath);
  }
}

// The longest data accepted. With the 11 characters of "\kitrun.exe" the path comes to 257
// characters.
const std::string k246(246, 'A');

// The limit counts stored bytes, NUL included: 245 characters and a NUL make 246 and pass, 246 and
// a NUL make 247 and are refused. Literals with a NUL inside need an explicit length, or the
// string would end at the first one.
INSTANTIATE_TEST_SUITE_P(
    Values, LauncherPathTest,
    ::testing::Values(
        LauncherCase{"StringWithNul", REG_SZ, std::string("C:\\Agent\0", 9), 0,
                     "C:\\Agent\\kitrun.exe"},
        LauncherCase{"StringWithoutNul", REG_SZ, "C:\\Agent", 0, "C:\\Agent\\kitrun.exe"},
        LauncherCase{"ExpandString", REG_EXPAND_SZ, std::string("D:\\Kavo Agent\0", 14), 0,
                     "D:\\Kavo Agent\\kitrun.exe"},
        LauncherCase{"BinaryOf246BytesNoNul", REG_BINARY, k246, 0, k246 + "\\kitrun.exe"},
        LauncherCase{"StringOf245CharsAndNul", REG_SZ, std::string(245, 'B') + '\0', 0,
                     std::string(245, 'B') + "\\kitrun.exe"},
        LauncherCase{"EmbeddedNulCutsThere", REG_SZ, std::string("C:\\A\0junk\0", 10), 0,
                     "C:\\A\\kitrun.exe"},
        LauncherCase{"TooLongIsRefused", REG_SZ, std::string(247, 'C'), 87, ""},
        LauncherCase{"TooLongWithNulIsRefused", REG_SZ, std::string(246, 'C') + '\0', 87, ""}),
    [](const ::testing::TestParamInfo<LauncherCase>& info) { return info.param.name; });

TEST(LauncherPathMissing, KeyOrValueMissingGives87) {
  runtest::SavedRegistryKey saved(kAgentKey);
  saved.Clear();
  std::string path = "untouched";
  // Writing another value makes sure that the key exists, so the first call meets a missing value
  // and not a missing key.
  ASSERT_TRUE(runtest::RegSetRaw(kAgentKey, "Other", REG_SZ, std::string("x\0", 2)));
  EXPECT_EQ(GetLauncherPath(path), 87u);
  saved.Clear();
  // Clear removes values but leaves the key, so the missing-key case has to delete it.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kAgentKey);
  EXPECT_EQ(GetLauncherPath(path), 87u);
  EXPECT_EQ(path, "untouched");
  // The launcher steps give 87 as well when the path cannot be read.
  EXPECT_EQ(UnpackHotfix("C:\\x\\hotfix", "C:\\x\\a.kit"), 87u);
  EXPECT_EQ(InstallHotfix("C:\\x\\hotfix"), 87u);
}

}  // namespace
