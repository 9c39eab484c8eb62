// wallmend.dll as the update host loads it (iuhost.exe), on this system:
// Wine reports version 6.1 and runs the 32-bit host under WOW64.
#include <gtest/gtest.h>

#include "wallmend_fixtures.h"

using namespace wmtest;
using testsupport::Quote;
using testsupport::ScratchDir;

namespace {

constexpr const char* kNoInfo = "Error information not available.";

// iuhost.exe and wallmend.dll run from `folder`, with what else lies there.
testsupport::ProcessResult Host(const std::string& folder, const std::string& options) {
  // Both paths are quoted because the folder may contain spaces; the options stay unquoted so that
  // several of them arrive as separate arguments.
  return testsupport::RunProcess(Quote(folder + "\\iuhost.exe") + " " + options + " " +
                                 Quote(folder + "\\wallmend.dll") + " host.ini Firewall");
}

// A folder holding the host, the plug-in and, when given, a library copied as
// instkit.dll.
class HostFolder {
 public:
  explicit HostFolder(const char* instkit) : dir_("wmhost") {
    CopyFileA(testsupport::BinPath("iuhost.exe").c_str(), dir_.File("iuhost.exe").c_str(), FALSE);
    CopyFileA(testsupport::BinPath("wallmend.dll").c_str(), dir_.File("wallmend.dll").c_str(), FALSE);
    // Copied under the fixed name instkit.dll, so a variant library takes the place of the real
    // one; null leaves that name absent from the folder.
    if (instkit) CopyFileA(testsupport::BinPath(instkit).c_str(), dir_.File("instkit.dll").c_str(), FALSE);
  }
  const std::string& Path() const { return dir_.Path(); }

 private:
  ScratchDir dir_;
};

// Each test starts with an empty record and no known driver files, so what it finds afterwards
// comes from its own run. Members are destroyed in reverse order, which puts the drivers back
// before the registry.
class WallmendHost : public ::testing::Test {
 protected:
  FirewallRecord record_;
  InstallDir install_;
  SystemDrivers drivers_;
};

TEST_F(WallmendHost, AWholeUpdateMovesTheDriversIntoTheNativeSystemFolder) {
  ASSERT_TRUE(record_.Set(install_.Path(), "6.00"));
  ASSERT_TRUE(install_.Add("vista\\hostwall.sys"));
  ASSERT_TRUE(install_.Add("vista\\pktfilt.sys"));
  // "--errors always" prints the error text after successful steps too, which is why it follows
  // all three steps below.
  testsupport::ProcessResult r = Host(testsupport::BinDir(), "--errors always");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  std::string e = std::string("IU_GetLastError: ") + kNoInfo + "\r\n";
  EXPECT_EQ(r.output, "IU_Initialize: 1\r\nfolder: " + install_.Path() + "\r\n" + e + "IU_PreUpdate: 1\r\n" + e +
                          "IU_PostUpdate: 1\r\nreboot: 0\r\n" + e);
  // The host is 32-bit, so a plain write to system32\drivers would land in syswow64. Nothing there
  // shows that the move went past redirection.
  EXPECT_FALSE(Exists(drivers_.Redirected("hostwall.sys")));
  {
    NativeFileSystem native;
    EXPECT_EQ(Read(drivers_.Native("hostwall.sys")), "new vista\\hostwall.sys");
    EXPECT_EQ(Read(drivers_.Native("pktfilt.sys")), "new vista\\pktfilt.sys");
  }
  // The sources must be gone: the files are moved, not copied.
  EXPECT_FALSE(Exists(install_.Update("vista\\hostwall.sys")));
  EXPECT_FALSE(Exists(install_.Update("vista\\pktfilt.sys")));
}

TEST_F(WallmendHost, AMissingRecordFailsInitializeAndPostUpdateWithCodeFour) {
  record_.Remove();
  testsupport::ProcessResult r = Host(testsupport::BinDir(), "--flag 0");
  EXPECT_EQ(r.exitCode, 1u) << r.output;
  const std::string e = "IU_GetLastError: Failed to determine Zelmar installation root directory.\r\n";
  // IU_PreUpdate succeeds without the record, and without "--errors always" a step that returns 1
  // prints no error line.
  EXPECT_EQ(r.output, "IU_Initialize: 0\r\nfolder: (unchanged)\r\n" + e + "IU_PreUpdate: 1\r\n" +
                          "IU_PostUpdate: 0\r\nreboot: 0\r\n" + e);
}

TEST_F(WallmendHost, AShortBufferGetsTheCutDirectory) {
  ASSERT_TRUE(record_.Set("C:\\Prog", "6.00"));
  // Size 4 holds three characters and the terminator, so "C:\Prog" is cut to "C:\" and the step
  // still returns 1.
  testsupport::ProcessResult r = Host(testsupport::BinDir(), "--steps init --size 4");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(r.output, "IU_Initialize: 1\r\nfolder: C:\\\r\n");
}

// Without instkit.dll, or with one that lacks its initialisation, the host
// still gets the directory; the code tells what went wrong.
TEST_F(WallmendHost, AnInstallSupportLibraryThatCannotBeBound) {
  const struct {
    const char* what;
    const char* library;  // copied as instkit.dll; null for none
    // Expected although IU_Initialize returns 1 in both rows: the directory is delivered and the
    // error text alone tells of the library.
    const char* initText;
    unsigned exitCode;
    const char* postResult;
    const char* postText;
    bool moved;
  } cases[] = {
      {"missing", nullptr, "Failed to load instkit.dll.", 1, "0", "Failed to load instkit.dll.", false},
      {"without its initialisation", "instkit_noinit.dll", "Failed to load the function in instkit.dll.", 0, "1",
       "Failed to load the function in instkit.dll.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one fixture, so a driver moved by one row must not count as the result of the
    // next.
    drivers_.RemoveAll();
    ASSERT_TRUE(record_.Set(install_.Path(), "6.00"));
    ASSERT_TRUE(install_.Add("vista\\hostwall.sys"));
    HostFolder folder(c.library);
    testsupport::ProcessResult r = Host(folder.Path(), "--errors always --steps init,post");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_EQ(r.output, "IU_Initialize: 1\r\nfolder: " + install_.Path() + "\r\nIU_GetLastError: " + c.initText +
                            "\r\nIU_PostUpdate: " + c.postResult + "\r\nreboot: 0\r\nIU_GetLastError: " +
                            c.postText + "\r\n");
    EXPECT_EQ(Exists(install_.Update("vista\\hostwall.sys")), !c.moved);
    // Lives until the end of the round, so the next row runs its host with redirection on again.
    NativeFileSystem native;
    EXPECT_EQ(Exists(drivers_.Native("hostwall.sys")), c.moved);
  }
}

}  // namespace
