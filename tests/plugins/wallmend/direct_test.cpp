// wallmend's code called directly, with the system queries played by the test
// where an older system is needed. The firewall record in the registry, the
// system's driver folders and the agent are machine-wide.
#include <gtest/gtest.h>

#include "agentlink/core/agent_api.h"
#include "agentlink/core/delay_load.h"
#include "plugins/wallmend/wallmend.h"
#include "wallmend_fixtures.h"

using namespace wmtest;
using testsupport::ScratchDir;

namespace {

// Expected for codes without a message of their own. Code 0 is one of them, so further down this
// text also means that no error is recorded.
constexpr const char* kNoInfo = "Error information not available.";

// The system queries as a test plays them.
struct PlayedSystem {
  bool versionFails = false;
  DWORD major = 5;
  bool folderFails = false;
  std::string folder;
  UINT claimFirst = 0;  // when not 0, the first folder query only reports this size
  // Counts from the latest PlaySystem, whose constructor clears the whole structure.
  int folderCalls = 0;
};
// Global because the played functions must have the signatures of the system calls, which leave no
// room for a context argument. Only one PlaySystem can therefore be in use at a time.
PlayedSystem g_played;

BOOL WINAPI PlayedVersion(OSVERSIONINFOA* info) {
  // 148 is the size of the plain ANSI structure, five 4-byte fields and 128 characters. Like the
  // real call, this one fails for a caller that has not filled in the size.
  if (g_played.versionFails || info->dwOSVersionInfoSize != 148) return FALSE;
  info->dwMajorVersion = g_played.major;
  info->dwMinorVersion = 0;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  return TRUE;
}

// Keeps the contract of GetSystemDirectoryA: the length without terminator on success, the size
// needed with terminator when the buffer is too small, and 0 on failure.
UINT WINAPI PlayedFolder(char* buffer, UINT size) {
  ++g_played.folderCalls;
  if (g_played.folderFails) return 0;
  if (g_played.claimFirst && g_played.folderCalls == 1) return g_played.claimFirst;
  // A folder of 20 characters needs 21 bytes, so a size of 20 is still too small: nothing is
  // written and 21 is returned.
  if (size <= g_played.folder.size()) return static_cast<UINT>(g_played.folder.size() + 1);
  memcpy(buffer, g_played.folder.c_str(), g_played.folder.size() + 1);
  return static_cast<UINT>(g_played.folder.size());
}

// Plays a system of the given major version whose system folder is a scratch
// folder with a "drivers" subfolder (unless told otherwise).
class PlaySystem {
 public:
  explicit PlaySystem(DWORD major, bool withDrivers = true) : system_("wmsys") {
    // Starts from defaults so that no failure switch survives from an earlier system. A test must
    // therefore set its own switches in g_played after constructing this object, not before.
    g_played = PlayedSystem{};
    g_played.major = major;
    g_played.folder = system_.Path();
    if (withDrivers) CreateDirectoryA(Drivers().c_str(), nullptr);
    wallmend::g_systemQueries = {&PlayedVersion, &PlayedFolder};
  }
  // Puts the real queries back before the scratch folder is removed, so later tests do not ask a
  // folder that is gone.
  ~PlaySystem() { wallmend::RestoreSystemQueries(); }
  PlaySystem(const PlaySystem&) = delete;
  PlaySystem& operator=(const PlaySystem&) = delete;
  std::string Drivers() const { return system_.Path() + "\\drivers"; }
  std::string Driver(const std::string& name) const { return Drivers() + "\\" + name; }
  // A folder where the driver file would go: a copy onto it fails.
  bool Block(const std::string& name) const { return CreateDirectoryA(Driver(name).c_str(), nullptr) != FALSE; }

 private:
  ScratchDir system_;
};

std::string LastErrorText() {
  char text[128];
  IU_GetLastError(text, sizeof(text));
  return text;
}

// ---- last error ------------------------------------------------------------

TEST(WallmendLastError, TextForEveryCode) {
  // Codes 1 to 7 have texts. 0, 8 and the largest value lie just outside that range or at its far
  // end and must fall back to the general text instead of reading past a table.
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0, kNoInfo},
      {1, "Failed to copy file."},
      {2, "Failed to determine system directory."},
      {3, "Failed to determine Cisco directory."},
      {4, "Failed to determine Zelmar installation root directory."},
      {5, "Failed to load instkit.dll."},
      {6, "Failed to load the function in instkit.dll."},
      {7, "Failed to get OS version info."},
      {8, kNoInfo},
      {0xFFFFFFFF, kNoInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    wallmend::SetLastErrorCode(c.code);
    char text[128];
    // The call returns the caller's own buffer, not a pointer to internal storage.
    EXPECT_EQ(IU_GetLastError(text, sizeof(text)), text);
    EXPECT_STREQ(text, c.text);
  }
  // The code is shared by the whole process, so it is reset for the tests that follow.
  wallmend::SetLastErrorCode(0);
}

TEST(WallmendLastError, TextIsCutToTheBuffer) {
  // The message for code 5 has 27 characters. Size 28 holds it with its terminator, 27 loses the
  // final dot, 6 keeps "Faile", 1 holds just the terminator, and 0 must write nothing at all.
  const struct {
    int size;
    std::string content;
  } cases[] = {
      {6, std::string("Faile") + '\0'},
      {28, std::string("Failed to load instkit.dll.") + '\0'},
      {27, std::string("Failed to load instkit.dll") + '\0'},
      {1, std::string(1, '\0')},
      {0, ""},
  };
  wallmend::SetLastErrorCode(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Guarded buffer(static_cast<size_t>(c.size));
    EXPECT_EQ(IU_GetLastError(buffer.data(), c.size), buffer.data());
    EXPECT_EQ(buffer.Content(), c.content);
    EXPECT_TRUE(buffer.GuardsIntact()) << "wrote outside the buffer";
  }
  wallmend::SetLastErrorCode(0);
}

// ---- the firewall record ---------------------------------------------------

TEST(WallmendInstallInfo, MajorVersionIsTheDigitBeforeTheFirstDot) {
  // Exactly one digit counts, so "10.0" expects 0 and not 10, and "7" expects 0 because it has no
  // dot. The registry type is not checked: binary "9.x" gives 9. Strings add '\0' explicitly to
  // make the terminator part of the stored bytes, and the number is built with a length because it
  // contains zero bytes.
  const struct {
    const char* what;
    DWORD type;
    std::string bytes;  // of "CurrentVersion"; "-" for no value
    int major;
  } cases[] = {
      {"7.10", REG_SZ, std::string("7.10") + '\0', 7},
      {"10.0", REG_SZ, std::string("10.0") + '\0', 0},
      {"empty", REG_SZ, std::string(1, '\0'), 0},
      {"6.00", REG_SZ, std::string("6.00") + '\0', 6},
      {"5.50", REG_SZ, std::string("5.50") + '\0', 5},
      {"one digit", REG_SZ, std::string("7") + '\0', 0},
      {"letter", REG_SZ, std::string("a.1") + '\0', 0},
      {"binary 9.x", REG_BINARY, "9.x", 9},
      {"a number", REG_DWORD, std::string("\x07\x00\x00\x00", 4), 0},
      {"absent", REG_SZ, "-", 0},
  };
  FirewallRecord record;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case stored; otherwise "absent" would find the version of the case
    // before it.
    record.Remove();
    ASSERT_TRUE(record.Set("C:\\Fw", nullptr));
    if (c.bytes != "-") {
      ASSERT_TRUE(record.Set("CurrentVersion", c.type, c.bytes));
    }
    char directory[260];
    // Starts at -1 so that an expected 0 proves the function wrote the value. The call succeeds
    // without a usable version, since its result depends on the directory.
    int major = -1;
    EXPECT_TRUE(wallmend::ReadFirewallInstallInfo(directory, sizeof(directory), major));
    EXPECT_EQ(major, c.major);
    EXPECT_STREQ(directory, "C:\\Fw");
  }
}

TEST(WallmendInstallInfo, DirectoryIsTerminatedWhateverItsType) {
  // 260 bytes is the longest directory accepted, and this one has no terminator of its own. One
  // byte more counts as not found instead of being cut.
  const std::string full(260, 'd');
  const struct {
    const char* what;
    DWORD type;
    std::string bytes;  // "-" for no value
    bool found;
    std::string directory;
  } cases[] = {
      {"string", REG_SZ, std::string("C:\\Fw") + '\0', true, "C:\\Fw"},
      {"binary, not terminated", REG_BINARY, "C:\\Bin", true, "C:\\Bin"},
      {"string, not terminated", REG_SZ, "C:\\Raw", true, "C:\\Raw"},
      {"260 bytes", REG_BINARY, full, true, full},
      {"longer than 260 bytes", REG_SZ, std::string(261, 'e'), false, ""},
      {"empty", REG_SZ, std::string(1, '\0'), false, ""},
      {"absent", REG_SZ, "-", false, ""},
  };
  FirewallRecord record;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    record.Remove();
    ASSERT_TRUE(record.SetString("CurrentVersion", "6.00"));
    if (c.bytes != "-") {
      ASSERT_TRUE(record.Set("InstallationDirectory", c.type, c.bytes));
    }
    // Room for the 260 characters plus the terminator that the function has to add itself.
    Guarded buffer(300);
    int major = -1;
    EXPECT_EQ(wallmend::ReadFirewallInstallInfo(buffer.data(), 300, major), c.found);
    EXPECT_EQ(major, 6) << "the version is read with or without a directory";
    if (c.found) {
      EXPECT_EQ(std::string(buffer.data()), c.directory);
    }
    EXPECT_TRUE(buffer.GuardsIntact());
  }
  // With no record at all the version must still be written, as 0, although the call fails.
  record.Remove();
  int major = -1;
  char directory[260];
  EXPECT_FALSE(wallmend::ReadFirewallInstallInfo(directory, sizeof(directory), major));
  EXPECT_EQ(major, 0);
}

// ---- IU_Initialize, IU_PreUpdate -------------------------------------------

TEST(WallmendInitialize, CutsTheDirectoryToTheBuffer) {
  FirewallRecord record;
  ASSERT_TRUE(record.Set("C:\\Prog", "6.00"));
  // The last byte of the buffer is set to zero as well as the one ending the text, and what lies
  // between keeps its '#' fill. For size 260 that is 7 characters, a zero, 251 untouched bytes and
  // a zero. Size 8 fits exactly, and size 4 cuts the path to "C:\".
  const struct {
    int size;
    std::string content;
  } cases[] = {
      {260, std::string("C:\\Prog") + '\0' + std::string(251, '#') + '\0'},
      {10, std::string("C:\\Prog") + '\0' + '#' + '\0'},
      {8, std::string("C:\\Prog") + '\0'},
      {4, std::string("C:\\") + '\0'},
      {1, std::string(1, '\0')},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // An old error is planted first, so the check at the end of the loop shows that IU_Initialize
    // cleared it.
    wallmend::SetLastErrorCode(7);
    Guarded buffer(static_cast<size_t>(c.size));
    EXPECT_EQ(IU_Initialize("ignored.ini", "ignored", buffer.data(), c.size), 1);
    EXPECT_EQ(buffer.Content(), c.content);
    EXPECT_TRUE(buffer.GuardsIntact()) << "wrote outside the buffer";
    // The code is reset, and instkit.dll lies beside this program.
    EXPECT_EQ(LastErrorText(), kNoInfo);
  }
  EXPECT_EQ(IU_PreUpdate(nullptr, nullptr), 1);
  EXPECT_EQ(LastErrorText(), kNoInfo);
}

TEST(WallmendInitialize, AMissingRecordGivesCodeFour) {
  FirewallRecord record;
  record.Remove();
  Guarded buffer(64);
  EXPECT_EQ(IU_Initialize(nullptr, nullptr, buffer.data(), 64), 0);
  // The failed call leaves the buffer exactly as it was, not even terminated.
  EXPECT_EQ(buffer.Content(), std::string(64, '#'));
  EXPECT_EQ(LastErrorText(), "Failed to determine Zelmar installation root directory.");
  // A later success does not clear the code; only IU_Initialize does.
  EXPECT_EQ(IU_PreUpdate(nullptr, nullptr), 1);
  EXPECT_EQ(LastErrorText(), "Failed to determine Zelmar installation root directory.");
}

// ---- IU_PostUpdate on a played system ---------------------------------------

// The firewall record of an installation with its update folder, and a common
// files folder (CommonProgramFiles) with the admission plug-in's folder.
class UpdateScene {
 protected:
  FirewallRecord record_;
  InstallDir install_;
  ScratchDir common_{"wmcommon"};
  EnvVar commonVar_{"CommonProgramFiles", common_.Path().c_str()};
  std::string Plugin() const {
    return common_.Path() + "\\Cisco Systems\\CiscoTrustAgent\\Plugins\\Install\\admitplug.dll";
  }
  bool Prepare(const char* productVersion) {
    return record_.Set(install_.Path(), productVersion) &&
           MakeFolders(Plugin().substr(0, Plugin().find_last_of('\\')));
  }
};

class WallmendOlderSystem : public ::testing::Test, protected UpdateScene {
 protected:
  void SetUp() override { ASSERT_TRUE(Prepare("5.50")); }
};

enum class Where { kDriver, kPlugin, kUpdate };
constexpr const char* kPresent = "(present, any content)";
// A file after the call: absent (null content), present, or with that content.
struct FileAfter {
  Where where;
  const char* name;  // a driver's name, or a path in the update folder
  const char* content;
};

struct PostUpdateCase {
  const char* what;
  DWORD major = 5;
  const char* productVersion = "5.50";
  std::vector<const char*> add = {};      // files put into the update folder
  std::vector<const char*> blocked = {};  // drivers whose target is a folder
  bool pluginBlocked = false;
  bool noCommonFiles = false;
  bool noRecord = false;
  bool versionFails = false;
  bool folderFails = false;
  UINT claimFirst = 0;
  bool nullFlag = false;
  int initialFlag = 0;
  // What the call gives.
  int result = 1;
  const char* error = nullptr;  // IU_GetLastError's text; null: not asked
  int flag = 0;
  std::vector<FileAfter> files = {};
  int folderCalls = 0;  // 0: not counted
};

const PostUpdateCase kPostUpdateCases[] = {
    {.what = "drivers are moved and the flag set",
     .add = {"winnt\\hostwall.sys", "winnt\\netshim5.sys", "vista\\pktfilt.sys"},
     .flag = 1,
     .files = {{Where::kDriver, "hostwall.sys", "new winnt\\hostwall.sys"},
               {Where::kDriver, "netshim5.sys", "new winnt\\netshim5.sys"},
               {Where::kUpdate, "winnt\\hostwall.sys", nullptr},
               {Where::kUpdate, "winnt\\netshim5.sys", nullptr},
               // The other family's files stay where they are.
               {Where::kUpdate, "vista\\pktfilt.sys", kPresent},
               {Where::kDriver, "pktfilt.sys", nullptr}}},
    {.what = "the admission plug-in is moved without setting the flag",
     .add = {"admitplug.dll"},
     .files = {{Where::kPlugin, "", "new admitplug.dll"}, {Where::kUpdate, "admitplug.dll", nullptr}}},
    {.what = "without CommonProgramFiles the plug-in stays, code three; the moved drivers need the restart",
     .add = {"winnt\\hostwall.sys", "winnt\\netshim5.sys", "admitplug.dll"},
     .noCommonFiles = true,
     .result = 0,
     .error = "Failed to determine Cisco directory.",
     .flag = 1,
     .files = {{Where::kDriver, "hostwall.sys", kPresent},
               {Where::kDriver, "netshim5.sys", kPresent},
               {Where::kUpdate, "admitplug.dll", kPresent}}},
    {.what = "a failed copy leaves its source and ends the call",
     .add = {"winnt\\hostwall.sys", "winnt\\netshim5.sys"},  // the second copy would succeed
     .blocked = {"hostwall.sys"},
     .result = 0,
     .error = "Failed to copy file.",
     .files = {{Where::kUpdate, "winnt\\hostwall.sys", "new winnt\\hostwall.sys"},
               {Where::kUpdate, "winnt\\netshim5.sys", kPresent},
               {Where::kDriver, "netshim5.sys", nullptr}}},
    // A retry in a new process finds the drivers in place and moves nothing,
    // so the call that moved them asks for the restart even when it fails later.
    {.what = "moved drivers ask for the restart: the second driver's copy fails",
     .add = {"winnt\\hostwall.sys", "winnt\\netshim5.sys"},
     .blocked = {"netshim5.sys"},
     .result = 0,
     .error = "Failed to copy file.",
     .flag = 1,
     .files = {{Where::kDriver, "hostwall.sys", "new winnt\\hostwall.sys"}}},
    {.what = "moved drivers ask for the restart: the admission plug-in's copy fails",
     .add = {"winnt\\hostwall.sys", "winnt\\netshim5.sys", "admitplug.dll"},
     .pluginBlocked = true,
     .result = 0,
     .error = "Failed to copy file.",
     .flag = 1,
     .files = {{Where::kDriver, "hostwall.sys", "new winnt\\hostwall.sys"},
               {Where::kUpdate, "admitplug.dll", kPresent}}},
    {.what = "nothing to move leaves a clear flag", .initialFlag = 0, .flag = 0},
    {.what = "nothing to move leaves a set flag", .initialFlag = 1, .flag = 1},
    {.what = "a failed version query",
     .versionFails = true,
     .nullFlag = true,
     .result = 0,
     .error = "Failed to get OS version info."},
    {.what = "a failed system folder query",
     .folderFails = true,
     .nullFlag = true,
     .result = 0,
     .error = "Failed to determine system directory."},
    {.what = "no firewall record",
     .noRecord = true,
     .nullFlag = true,
     .result = 0,
     .error = "Failed to determine Zelmar installation root directory."},
    {.what = "a system folder longer than the buffer is asked for again",
     .add = {"winnt\\hostwall.sys"},
     .claimFirst = 400,
     .flag = 1,
     .files = {{Where::kDriver, "hostwall.sys", kPresent}},
     .folderCalls = 2},
    {.what = "version 6: only the second driver present",
     .major = 6,
     .productVersion = "6.00",
     .add = {"vista\\pktfilt.sys"},
     .files = {{Where::kDriver, "pktfilt.sys", "new vista\\pktfilt.sys"},
               {Where::kDriver, "hostwall.sys", nullptr},
               {Where::kUpdate, "vista\\pktfilt.sys", nullptr}}},
    {.what = "version 10: a failed first copy keeps the second from being tried",
     .major = 10,
     .productVersion = "6.00",
     .add = {"vista\\hostwall.sys", "vista\\pktfilt.sys"},  // the second copy would succeed
     .blocked = {"hostwall.sys"},
     .result = 0,
     .error = "Failed to copy file.",
     .files = {{Where::kUpdate, "vista\\hostwall.sys", kPresent},
               {Where::kUpdate, "vista\\pktfilt.sys", kPresent},
               {Where::kDriver, "pktfilt.sys", nullptr}}},
};

// One row on a scene of its own.
class PostUpdateRow : public UpdateScene {
 public:
  void Run(const PostUpdateCase& c) {
    ASSERT_TRUE(Prepare(c.productVersion));
    if (c.noRecord) record_.Remove();
    PlaySystem system(c.major);
    g_played.versionFails = c.versionFails;
    g_played.folderFails = c.folderFails;
    g_played.claimFirst = c.claimFirst;
    EnvVar unset("CommonProgramFiles", c.noCommonFiles ? nullptr : common_.Path().c_str());
    for (const char* driver : c.blocked) {
      ASSERT_TRUE(system.Block(driver));
    }
    if (c.pluginBlocked) {
      ASSERT_TRUE(CreateDirectoryA(Plugin().c_str(), nullptr));
    }
    for (const char* file : c.add) {
      ASSERT_TRUE(install_.Add(file));
    }
    int flag = c.initialFlag;
    EXPECT_EQ(IU_PostUpdate(nullptr, nullptr, c.nullFlag ? nullptr : &flag), c.result);
    if (c.error) {
      EXPECT_EQ(LastErrorText(), c.error);
    }
    if (!c.nullFlag) {
      EXPECT_EQ(flag, c.flag);
    }
    for (const FileAfter& f : c.files) ExpectFile(system, f);
    if (c.folderCalls) {
      EXPECT_EQ(g_played.folderCalls, c.folderCalls);
    }
    if (c.pluginBlocked) RemoveDirectoryA(Plugin().c_str());
  }

 private:
  void ExpectFile(const PlaySystem& system, const FileAfter& f) const {
    std::string path = f.where == Where::kDriver   ? system.Driver(f.name)
                       : f.where == Where::kPlugin ? Plugin()
                                                   : install_.Update(f.name);
    if (f.content == nullptr) {
      EXPECT_FALSE(Exists(path)) << path;
    } else if (f.content == kPresent) {
      EXPECT_TRUE(Exists(path)) << path;
    } else {
      EXPECT_EQ(Read(path), f.content) << path;
    }
  }
};

TEST(WallmendPostUpdate, OnAPlayedSystem) {
  for (const PostUpdateCase& c : kPostUpdateCases) {
    SCOPED_TRACE(c.what);
    PostUpdateRow().Run(c);
  }
}

// ---- the notification --------------------------------------------------------

constexpr const char* kStoreWithVariable =
    "<policy>\n  <var oid=\"1.3.6.1.4.1.7193.25.1.30.30\" type=\"int\">0</var>\n</policy>\n";
// A store with some other variable: the agent starts normally but has to refuse the set of the one
// the notification names.
constexpr const char* kStoreWithout = "<policy>\n  <var oid=\"1.3.6.1.4.1.7193.20.5\" type=\"int\">1</var>\n</policy>\n";
// The common beginning of several agent lines. Tests append the rest, such as " without a value"
// or ": no such variable", to tell the outcomes apart.
constexpr const char* kSetLine = "policy: set 1.3.6.1.4.1.7193.25.1.30.30";
constexpr const char* kRegistered = "module registered: 1.3.6.1.4.1.7193.25.10.200";
// The bus drops a module that never unregistered when its connection closes,
// with a line of the same beginning: match the whole line.
constexpr const char* kUnregistered = "module unregistered: 1.3.6.1.4.1.7193.25.10.200 (unregistered)";

TEST_F(WallmendOlderSystem, ARecentProductNotifiesThePolicyManagerOnce) {
  // The product version decides: 5.50 sends nothing, while 6.00 and 7.10 each send one set. The
  // drivers are moved and the flag is set in all three cases.
  const struct {
    const char* version;
    int sets;
  } cases[] = {{"5.50", 0}, {"6.00", 1}, {"7.10", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // A new agent for each case, so its output holds the lines of that case alone.
    Agent agent(kStoreWithVariable);
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(record_.Set(install_.Path(), c.version));
    PlaySystem system(5);
    ASSERT_TRUE(install_.Add("winnt\\hostwall.sys"));
    int flag = 0;
    EXPECT_EQ(IU_PostUpdate(nullptr, nullptr, &flag), 1);
    EXPECT_EQ(flag, 1);
    // The agent is stopped before its lines are counted, so that the output is complete, including
    // the lines written when the module leaves.
    std::string output = agent.Stop();
    EXPECT_EQ(CountLines(output, kSetLine), c.sets) << output;
    // The same number as the plain set lines, so no set carried a value.
    EXPECT_EQ(CountLines(output, kSetLine + std::string(" without a value")), c.sets) << output;
    EXPECT_EQ(CountLines(output, kRegistered), c.sets) << output;
    EXPECT_EQ(CountLines(output, kUnregistered), c.sets) << output;
  }
}

// Every KAVOInitialize of the notification is matched by a KAVOUninitialize:
// one more from the test finds the bus no longer initialised.
void ExpectBusUninitialised() {
  EXPECT_EQ(KAVOUninitialize(), 0x84000008u) << "the notification left the bus initialised";
}

TEST(WallmendNotify, ARefusedSetGivesFalseAndStillUnregisters) {
  Agent agent(kStoreWithout);
  ASSERT_TRUE(agent.Started());
  // The agent's refusal has to reach the caller as false, and the module must still leave the bus
  // in order afterwards.
  EXPECT_FALSE(wallmend::NotifyFirewallPolicy());
  ExpectBusUninitialised();
  std::string output = agent.Stop();
  EXPECT_EQ(CountLines(output, kSetLine + std::string(": no such variable")), 1) << output;
  EXPECT_EQ(CountLines(output, kUnregistered), 1) << output;
}

// A slot that acts as a function its library lacks: every call throws the
// binding failure its thunk would throw. RestoreAgentImportThunks puts the
// thunk back.
template <typename Fn>
struct Missing;
// Takes the slot's pointer type apart so that Call has exactly the same arguments, result and
// calling convention. On 32-bit Windows a WINAPI function removes its own arguments from the
// stack, so another convention would not fit.
template <typename R, typename... Args>
struct Missing<R(WINAPI*)(Args...)> {
  // There is one name per signature, not per function. Two functions of the same type share it, so
  // only the one set last would be reported correctly.
  static inline const char* name = "";
  static R WINAPI Call(Args...) { throw BindingFailure(kDelayLoadProcNotFound, "ZORTAPI.dll", name, ERROR_PROC_NOT_FOUND); }
};
// Fn is deduced from the slot itself, which picks the matching Missing. The change is global and
// lasts until RestoreAgentImportThunks is called.
template <typename Fn>
void MakeMissing(Fn& slot, const char* name) {
  Missing<Fn>::name = name;
  slot = &Missing<Fn>::Call;
}

// A function missing after the module joined the bus still costs only the
// notification: the module leaves the bus and the bus is uninitialised.
TEST(WallmendNotify, AFunctionMissingAfterRegistrationStillLeavesTheBus) {
  const struct {
    const char* name;
    // Lambdas without captures convert to plain function pointers, so the table can hold the step
    // that breaks each slot.
    void (*breakIt)();
  } cases[] = {
      {"PlxCreatePolicyVar", [] { MakeMissing(PlxCreatePolicyVar, "PlxCreatePolicyVar"); }},
      {"PlxSetOID", [] { MakeMissing(PlxSetOID, "PlxSetOID"); }},
      {"BndCreatePolicySetPackage", [] { MakeMissing(BndCreatePolicySetPackage, "BndCreatePolicySetPackage"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(kStoreWithVariable);
    ASSERT_TRUE(agent.Started());
    ASSERT_EQ(GuardedLibraryCall([] { PlxInitLibrary(); }, nullptr), kGuardedCallOk);  // bound before it breaks
    c.breakIt();
    EXPECT_FALSE(wallmend::NotifyFirewallPolicy());
    // Must follow the notification and come before the next case, otherwise the function broken
    // here would still be missing there.
    RestoreAgentImportThunks();
    ExpectBusUninitialised();
    std::string output = agent.Stop();
    EXPECT_EQ(CountLines(output, kRegistered), 1) << output;
    EXPECT_EQ(CountLines(output, kUnregistered), 1) << output;
    // The failure comes before the request is sent, so the agent sees the module join and leave
    // but no policy line at all.
    EXPECT_EQ(CountLines(output, "policy:"), 0) << output;
  }
}

TEST(WallmendNotify, AcceptedSetGivesTrue) {
  Agent agent(kStoreWithVariable);
  ASSERT_TRUE(agent.Started());
  EXPECT_TRUE(wallmend::NotifyFirewallPolicy());
  ExpectBusUninitialised();
  EXPECT_EQ(CountLines(agent.Stop(), kSetLine), 1);
}

// Replaces the library's loader and reports every library as not found.
HMODULE NoLibraryLoader(const char*) { return nullptr; }

TEST_F(WallmendOlderSystem, WithoutThePolicyLibraryThereIsNoBusTraffic) {
  Agent agent(kStoreWithVariable);
  ASSERT_TRUE(agent.Started());
  // This version would normally notify, so the silence checked below comes from the missing
  // library and not from the product's age.
  ASSERT_TRUE(record_.Set(install_.Path(), "6.00"));
  // The policy library cannot be found: its loader finds nothing and no slot
  // holds an address bound before.
  DelayLoadedLibrary saved = g_zortLibrary;
  g_zortLibrary.load = &NoLibraryLoader;
  g_zortLibrary.module = nullptr;
  RestoreAgentImportThunks();
  PlaySystem system(5);
  ASSERT_TRUE(install_.Add("winnt\\netshim5.sys"));
  int flag = 0;
  EXPECT_FALSE(wallmend::NotifyFirewallPolicy());
  // The missing library costs only the notification: the driver is still moved, the flag is set
  // and the call succeeds.
  EXPECT_EQ(IU_PostUpdate(nullptr, nullptr, &flag), 1);
  EXPECT_EQ(flag, 1);
  // Put the loader and module back first, then the thunks, so that the next call through a slot
  // binds against the real library.
  g_zortLibrary = saved;
  RestoreAgentImportThunks();
  std::string output = agent.Stop();
  EXPECT_EQ(CountLines(output, "module registered"), 0) << output;
  EXPECT_EQ(CountLines(output, "policy:"), 0) << output;
}

// ---- IU_PostUpdate on version 6 and later ------------------------------------

class WallmendNewerSystem : public ::testing::Test {
 protected:
  FirewallRecord record_;
  InstallDir install_;
  // A product recent enough to notify on an older system. When no module registers with the agent
  // in this group, the system version is therefore the reason.
  void SetUp() override { ASSERT_TRUE(record_.Set(install_.Path(), "6.00")); }
};

TEST_F(WallmendNewerSystem, DriversGoToTheNativeSystemFolderWithoutNotification) {
  // The real system: Wine reports 6.1 and runs this 32-bit test under WOW64.
  SystemDrivers drivers;
  Agent agent(kStoreWithVariable);
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(install_.Add("vista\\hostwall.sys"));
  ASSERT_TRUE(install_.Add("vista\\pktfilt.sys"));
  // Belongs to the older family, so it must stay in the update folder and not reach the drivers
  // folder.
  ASSERT_TRUE(install_.Add("winnt\\netshim5.sys"));
  int flag = 0;
  EXPECT_EQ(IU_PostUpdate(nullptr, nullptr, &flag), 1);
  // On version 6 and later, moving drivers does not ask for a restart.
  EXPECT_EQ(flag, 0);
  // Not in syswow64; and redirection is on again for this thread, so system32
  // as this 32-bit program sees it does not hold them either.
  EXPECT_FALSE(Exists(drivers.Redirected("hostwall.sys")));
  EXPECT_FALSE(Exists(drivers.Redirected("pktfilt.sys")));
  EXPECT_FALSE(Exists(drivers.Native("hostwall.sys"))) << "redirection was left off";
  {
    // Redirection is off only within this block, so these checks see the real system32. The same
    // path checked just before it, with redirection on, must not find the file.
    NativeFileSystem native;
    EXPECT_EQ(Read(drivers.Native("hostwall.sys")), "new vista\\hostwall.sys");
    EXPECT_EQ(Read(drivers.Native("pktfilt.sys")), "new vista\\pktfilt.sys");
    EXPECT_FALSE(Exists(drivers.Native("netshim5.sys")));
  }
  EXPECT_FALSE(Exists(install_.Update("vista\\hostwall.sys")));
  EXPECT_FALSE(Exists(install_.Update("vista\\pktfilt.sys")));
  EXPECT_TRUE(Exists(install_.Update("winnt\\netshim5.sys")));
  std::string output = agent.Stop();
  EXPECT_EQ(CountLines(output, "module registered"), 0) << output;
}

}  // namespace
