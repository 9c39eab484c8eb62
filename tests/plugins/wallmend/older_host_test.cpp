// wallmend.dll loaded by the update host on an older system: Wine tells the
// host that it runs on Windows XP or Server 2003, and IU_PostUpdate takes the
// older branch on the real GetVersionExA.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "wallmend_fixtures.h"
#include "wine_version.h"

using namespace wmtest;
using testsupport::Quote;
using testsupport::ScratchDir;

namespace {

// A host of its own name, so that only it is told the older version: the
// copied iuhost.exe with the plug-in, the install-support library and the
// agent libraries beside it.
constexpr char kHost[] = "olderhost.exe";

class OlderHostFolder {
 public:
  OlderHostFolder() : dir_("wmolder") {
    ok_ = CopyFileA(testsupport::BinPath("iuhost.exe").c_str(), dir_.File(kHost).c_str(), FALSE);
    for (const char* file : {"wallmend.dll", "instkit.dll", "KAVO32.dll", "ZORTAPI.dll"})
      ok_ = ok_ && CopyFileA(testsupport::BinPath(file).c_str(), dir_.File(file).c_str(), FALSE);
  }
  bool Ok() const { return ok_; }
  testsupport::ProcessResult Run() const {
    return testsupport::RunProcess(Quote(dir_.File(kHost)) + " " + Quote(dir_.File("wallmend.dll")) +
                                   " host.ini Firewall");
  }

 private:
  ScratchDir dir_;
  bool ok_ = false;
};

// The drivers folder as a 32-bit program sees it: system32\drivers on a 32-bit
// system, syswow64\drivers under WOW64.
std::string DriversFolder() {
  char system[MAX_PATH] = {};
  GetSystemDirectoryA(system, MAX_PATH);
  return std::string(system) + "\\drivers";
}
std::string Driver(const std::string& name) { return DriversFolder() + "\\" + name; }

// The folders of `path` that are missing, made for the test and removed again
// (deepest first) afterwards. A 64-bit prefix has no syswow64\drivers, which a
// 32-bit system always has as system32\drivers.
class MadeFolders {
 public:
  explicit MadeFolders(const std::string& path) {
    for (size_t pos = path.find('\\', 3);; pos = path.find('\\', pos + 1)) {
      std::string folder = path.substr(0, pos);
      if (!Exists(folder)) {
        if (!CreateDirectoryA(folder.c_str(), nullptr)) return;
        made_.push_back(folder);
      }
      if (pos == std::string::npos) break;
    }
    ready_ = true;
  }
  ~MadeFolders() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) RemoveDirectoryA(it->c_str());
  }
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  bool Ready() const { return ready_; }

 private:
  std::vector<std::string> made_;
  bool ready_ = false;
};

// A file that the test may write: removed afterwards, or put back as it was.
class SavedFile {
 public:
  explicit SavedFile(std::string path) : path_(std::move(path)) {
    had_ = testsupport::ReadFileBytes(path_, &bytes_);
    DeleteFileA(path_.c_str());
  }
  ~SavedFile() {
    DeleteFileA(path_.c_str());
    if (had_) testsupport::WriteFileBytes(path_, bytes_);
  }
  SavedFile(const SavedFile&) = delete;
  SavedFile& operator=(const SavedFile&) = delete;

 private:
  std::string path_;
  bool had_ = false;
  std::string bytes_;
};

std::string Environment(const char* name) {
  char value[MAX_PATH] = {};
  DWORD n = GetEnvironmentVariableA(name, value, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::string(value, n) : std::string();
}

constexpr const char* kStore = "<policy>\n  <var oid=\"1.3.6.1.4.1.7193.25.1.30.30\" type=\"int\">0</var>\n</policy>\n";

TEST(WallmendOlderHost, PostUpdateMovesTheOlderFamilyAndThePluginAndAsksForARestart) {
  const char* const versions[] = {"winxp", "win2003"};
  for (const char* wine : versions) {
    SCOPED_TRACE(wine);
    FirewallRecord record;
    InstallDir install;
    MadeFolders driversFolder(DriversFolder());
    ASSERT_TRUE(driversFolder.Ready());
    SystemDrivers drivers;
    // "CommonProgramFiles" as the host gets it (WOW64 sets it for every 32-bit
    // process, whatever the parent had).
    const std::string common = Environment("CommonProgramFiles");
    ASSERT_FALSE(common.empty());
    const std::string plugin = common + "\\Cisco Systems\\CiscoTrustAgent\\Plugins\\Install";
    MadeFolders pluginFolder(plugin);
    ASSERT_TRUE(pluginFolder.Ready());
    SavedFile pluginFile(plugin + "\\admitplug.dll");
    ASSERT_TRUE(record.Set(install.Path(), "6.00"));  // recent enough to notify the agent
    for (const char* file : {"winnt\\hostwall.sys", "winnt\\netshim5.sys", "admitplug.dll", "vista\\pktfilt.sys"})
      ASSERT_TRUE(install.Add(file));
    OlderHostFolder host;
    ASSERT_TRUE(host.Ok());
    Agent agent(kStore);
    ASSERT_TRUE(agent.Started());
    testsupport::WineVersionFor version(kHost, wine);
    ASSERT_TRUE(version.Set());

    testsupport::ProcessResult r = host.Run();
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_EQ(r.output, "IU_Initialize: 1\r\nfolder: " + install.Path() +
                            "\r\nIU_PreUpdate: 1\r\nIU_PostUpdate: 1\r\nreboot: 1\r\n");
    EXPECT_EQ(Read(Driver("hostwall.sys")), "new winnt\\hostwall.sys");
    EXPECT_EQ(Read(Driver("netshim5.sys")), "new winnt\\netshim5.sys");
    EXPECT_EQ(Read(plugin + "\\admitplug.dll"), "new admitplug.dll");
    EXPECT_FALSE(Exists(install.Update("winnt\\hostwall.sys")));
    EXPECT_FALSE(Exists(install.Update("winnt\\netshim5.sys")));
    EXPECT_FALSE(Exists(install.Update("admitplug.dll")));
    // The other family stays, and the older branch leaves redirection alone.
    EXPECT_TRUE(Exists(install.Update("vista\\pktfilt.sys")));
    {
      NativeFileSystem native;
      EXPECT_FALSE(Exists(drivers.Native("hostwall.sys")));
    }
    EXPECT_EQ(CountLines(agent.Stop(), "policy: set 1.3.6.1.4.1.7193.25.1.30.30"), 1);
  }
}

}  // namespace
