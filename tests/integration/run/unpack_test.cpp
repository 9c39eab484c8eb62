// Install with verified archives and private unpack folders: an archive is
// checked against its sha256 Hash before the launcher reads it, and every
// installation unpacks into a folder of its own under the temporary folder
// that is gone once the install run has ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run_world.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using runtest::Fix;
using runtest::kOidA;
using runtest::MakeFix;
using runtest::RunWorld;
using runtest::TraceTail;

constexpr DWORD kSkip = 11038;
enum { kHotfixesFailed = 1, kInternalError = 4, kPostponedRebootRequest = 6 };
constexpr char kZeroHash[] =
    "sha256:0000000000000000000000000000000000000000000000000000000000000000";

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Names in a folder (without "." and "..").
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found{};
  HANDLE find = FindFirstFileA((folder + "*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(find, &found));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

// Plants a directory link at `link` pointing to `target`. Wine keeps no
// links of its own (its CreateSymbolicLinkA makes nothing), but shows a Unix
// symbolic link as a reparse point, so the link is made by ln(1).
bool PlantLink(const std::string& target, const std::string& link) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return false;
  auto convert = [unixName](const std::string& path) {
    std::wstring wide(path.begin(), path.end());
    char* text = unixName(wide.c_str());
    std::string result = text ? text : "";
    if (text) HeapFree(GetProcessHeap(), 0, text);
    return result;
  };
  std::string command = "Z:\\bin\\ln -s \"" + convert(target) + "\" \"" + convert(link) + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info))
    return false;
  WaitForSingleObject(info.hProcess, 5000);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  for (int i = 0; i < 100; ++i) {
    const DWORD attributes = GetFileAttributesA(link.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    Sleep(20);
  }
  return false;
}

// Removes a link that PlantLink made (Wine cannot remove it through the
// Windows calls), so that the test's folders can go.
void RemovePlantedLink(const std::string& link) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return;
  std::wstring wide(link.begin(), link.end());
  char* text = unixName(wide.c_str());
  if (!text) return;
  std::string command = "Z:\\bin\\rm -f \"" + std::string(text) + "\"";
  HeapFree(GetProcessHeap(), 0, text);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return;
  WaitForSingleObject(info.hProcess, 5000);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  for (int i = 0; i < 100 && GetFileAttributesA(link.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) Sleep(20);
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A world whose controller sees a temporary folder of its own (TMP), with a
// folder "hotfix" in it made beforehand, as anyone could, holding a file.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<RunWorld>("unpack");
    temp_ = world_->Root() + "\\temp\\";
    ASSERT_TRUE(CreateDirectoryA(temp_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((temp_ + "hotfix").c_str(), nullptr));
    ASSERT_TRUE(testsupport::WriteFileBytes(temp_ + "hotfix\\planted.txt", "planted"));
    SetEnvironmentVariableA("TMP", temp_.c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableA("TMP", oldTmp_.empty() ? nullptr : oldTmp_.c_str());
    world_.reset();
  }

  std::string Step(const std::string& mode, DWORD expected) {
    TraceTail tail;
    testsupport::ProcessResult r = world_->RunMode(mode);
    EXPECT_TRUE(r.started) << mode;
    EXPECT_EQ(r.exitCode, expected) << mode << "\n" << tail.Text();
    return tail.Text();
  }
  // Installs the hotfix of index `index` (selected directly).
  std::string Install(uint32_t index, DWORD expected) {
    EXPECT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn2", index));
    return Step("Install", expected);
  }
  std::string Archive(const std::string& id) const { return world_->Root() + "\\kits\\" + id + ".kit"; }
  // The pre-made "hotfix" folder was neither used nor changed.
  void ExpectPlantedFolderUntouched() {
    EXPECT_EQ(Names(temp_ + "hotfix\\"), std::vector<std::string>{"planted.txt"});
    EXPECT_THAT(world_->KitrunLog(), Not(HasSubstr(temp_ + "\\hotfix ")));
  }

  std::unique_ptr<RunWorld> world_;
  std::string temp_;
  std::string oldTmp_ = runtest::EnvVar("TMP");
};

struct OutcomeCase {
  const char* name;
  DWORD result;   // the launcher's install result
  bool crash;     // the launcher dies during the install run
  DWORD exitCode;
  bool kept;      // the unpack folder stays (a reboot was asked for)
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class UnpackOutcomeTest : public UnpackTest, public ::testing::WithParamInterface<OutcomeCase> {};

// A verified archive is unpacked into a new folder of its own (the launcher
// reads the archive while the controller holds it), and that folder is gone
// after the install run, whatever its outcome, unless a reboot was asked for.
TEST_P(UnpackOutcomeTest, FolderIsGoneAfterTheInstallRunUnlessARebootWaits) {
  const OutcomeCase& c = GetParam();
  Fix f = MakeFix(0, "HF-V", kOidA, c.result);
  f.kit.record = false;  // no agent in this world
  f.kit.crash = c.crash;
  f.hash = "sha256";
  world_->WriteDescription({f});
  Step("CreateSession", 0);
  const std::string trace = Install(0, c.exitCode);

  EXPECT_THAT(trace, HasSubstr("hotfix archive " + Archive("HF-V") + " verified: sha256:"));
  EXPECT_THAT(trace, Not(HasSubstr("installed unverified")));
  const std::string log = world_->KitrunLog();
  EXPECT_THAT(log, HasSubstr("unpacked HF-V into " + temp_ + "\\hotfix-"));
  std::vector<std::string> left = Names(temp_);
  left.erase(std::remove(left.begin(), left.end(), "hotfix"), left.end());
  if (c.kept) {
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(trace, HasSubstr("unpack folder " + temp_ + "\\" + left[0] + " stays until the reboot"));
    EXPECT_TRUE(Exists(temp_ + left[0] + "\\package.kit")) << left[0];
    // A later step that finds the request gone (the reboot was seen) removes it.
    Step("FindNextHotFixToInstall", kSkip);
    EXPECT_TRUE(Exists(temp_ + left[0]));
    ASSERT_TRUE(runtest::RegDeleteValueOf(runtest::kSessionKey, "sn6"));
    const std::string find = Step("FindNextHotFixToInstall", kSkip);
    EXPECT_THAT(find, HasSubstr("removing unpack folder left behind: " + temp_ + "\\" + left[0]));
    EXPECT_FALSE(Exists(temp_ + left[0]));
  } else {
    EXPECT_EQ(left, std::vector<std::string>{});
  }
  ExpectPlantedFolderUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, UnpackOutcomeTest,
    ::testing::Values(OutcomeCase{"Installed", 0, false, 0, false},
                      OutcomeCase{"Failed", 1603, false, 1, false},
                      OutcomeCase{"LauncherCrashed", 0, true, 1, false},
                      OutcomeCase{"RebootAsked", 15, false, 0, true}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

struct BadArchiveCase {
  const char* name;
  bool removeArchive;    // the archive is gone by the time Install runs
  const char* message;   // after "hotfix archive <path>" or "... archive <path> to verify it"
};

void PrintTo(const BadArchiveCase& c, std::ostream* os) { *os << c.name; }

class BadArchiveTest : public UnpackTest, public ::testing::WithParamInterface<BadArchiveCase> {};

// An archive that does not match its sha256 Hash, or cannot be read, fails
// its hotfix as an ordinary failed installation: the launcher never starts,
// the run goes on with the next hotfix and ends reporting the failure.
TEST_P(BadArchiveTest, FailsTheHotfixAndTheRunGoesOn) {
  const BadArchiveCase& c = GetParam();
  Fix bad = MakeFix(0, "HF-BAD", kOidA);
  bad.hash = kZeroHash;
  Fix next = MakeFix(1, "HF-NEXT", kOidA);
  world_->WriteDescription({bad, next});
  world_->WriteStore({{kOidA, "8.0.1.5", {}}});
  ASSERT_TRUE(world_->StartAgent());
  if (c.removeArchive) {
    ASSERT_TRUE(DeleteFileA(Archive("HF-BAD").c_str()));
  }

  Step("CreateSession", 0);
  Step("FindNextHotFixToInstall", 0);
  const std::string install = Step("Install", 1);
  EXPECT_THAT(install, HasSubstr(std::string(c.message)));
  EXPECT_THAT(install, HasSubstr(Archive("HF-BAD")));
  EXPECT_THAT(install, HasSubstr(std::string("expected ") + kZeroHash));
  EXPECT_THAT(install, HasSubstr("installation failed"));
  EXPECT_THAT(install, Not(HasSubstr("cannot unpack hotfix")));
  EXPECT_FALSE(world_->HasItem(kInternalError));
  EXPECT_EQ(world_->KitrunLog(), "");
  EXPECT_EQ(Names(temp_), std::vector<std::string>{"hotfix"});

  Step("FindNextHotFixToInstall", 0);
  const std::string second = Step("Install", 0);
  // An opaque Hash: installed as before, and the trace says so once.
  EXPECT_EQ(Count(second, "hash of " + Archive("HF-NEXT") + " is no sha256 hash, installed unverified"), 1)
      << second;
  EXPECT_THAT(second, HasSubstr("installed successfully"));
  const std::string final = Step("FindNextHotFixToInstall", kSkip);
  EXPECT_THAT(final, HasSubstr("some hotfixes failed, reporting failure without retry"));
  EXPECT_TRUE(world_->HasItem(kHotfixesFailed));
  Step("GetSessionResult", 1);
  ExpectPlantedFolderUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Archives, BadArchiveTest,
    ::testing::Values(BadArchiveCase{"Mismatch", false, "does not match its hash: expected "},
                      BadArchiveCase{"Unreadable", true, "to verify it: 2; expected "}),
    [](const ::testing::TestParamInfo<BadArchiveCase>& info) { return info.param.name; });

// The found hash of a mismatch is the archive's real one.
TEST_F(UnpackTest, MismatchNamesTheFoundHash) {
  Fix verified = MakeFix(0, "HF-R", kOidA);
  verified.hash = "sha256";
  world_->WriteDescription({verified});
  std::string xml;
  ASSERT_TRUE(testsupport::ReadFileBytes(world_->ControllerFolder() + "\\hotfix.xml", &xml));
  const size_t at = xml.find("<Hash>sha256:");
  ASSERT_NE(at, std::string::npos);
  const std::string real = xml.substr(at + 6, 71);
  // One byte of the archive changes after packing.
  std::string bytes;
  ASSERT_TRUE(testsupport::ReadFileBytes(Archive("HF-R"), &bytes));
  bytes += " ";
  ASSERT_TRUE(testsupport::WriteFileBytes(Archive("HF-R"), bytes));
  Step("CreateSession", 0);
  const std::string trace = Install(0, 1);
  EXPECT_THAT(trace, HasSubstr("does not match its hash: expected " + real + ", found sha256:"));
  EXPECT_THAT(trace, Not(HasSubstr("found " + real)));
  EXPECT_EQ(world_->KitrunLog(), "");
}

// What a killed step left is removed by the next Install, and a link inside
// it, or a leftover that is itself a link, is never followed: the folder it
// points to keeps its files. While a reboot request
// is pending, leftovers stay.
TEST_F(UnpackTest, LeftoversAreRemovedWithoutFollowingLinks) {
  const std::string outside = world_->Root() + "\\outside";
  ASSERT_TRUE(CreateDirectoryA(outside.c_str(), nullptr));
  ASSERT_TRUE(testsupport::WriteFileBytes(outside + "\\keep.txt", "keep"));
  const std::string leftover = temp_ + "hotfix-0123456789abcdef";
  ASSERT_TRUE(CreateDirectoryA(leftover.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((leftover + "\\sub").c_str(), nullptr));
  ASSERT_TRUE(testsupport::WriteFileBytes(leftover + "\\sub\\package.kit", "left"));
  ASSERT_TRUE(testsupport::WriteFileBytes(leftover + "\\readonly.txt", "left"));
  ASSERT_TRUE(SetFileAttributesA((leftover + "\\readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(PlantLink(outside, leftover + "\\link"));
  ASSERT_TRUE(Exists(leftover + "\\link\\keep.txt"));
  const std::string linkLeftover = temp_ + "hotfix-fedcba9876543210";
  ASSERT_TRUE(PlantLink(outside, linkLeftover));
  // Not a name an unpack folder has: never touched.
  ASSERT_TRUE(CreateDirectoryA((temp_ + "hotfix-notours").c_str(), nullptr));

  Fix first = MakeFix(0, "HF-1", kOidA);
  Fix second = MakeFix(1, "HF-2", kOidA);
  first.kit.record = second.kit.record = false;
  world_->WriteDescription({first, second});
  Step("CreateSession", 0);
  ASSERT_TRUE(runtest::RegSetDword(runtest::kSessionKey, "sn6", 0));
  Install(0, 0);
  EXPECT_TRUE(Exists(leftover + "\\sub\\package.kit"));
  const std::vector<std::string> pending = Names(temp_);
  EXPECT_NE(std::find(pending.begin(), pending.end(), "hotfix-fedcba9876543210"), pending.end());

  ASSERT_TRUE(runtest::RegDeleteValueOf(runtest::kSessionKey, "sn6"));
  const std::string trace = Install(1, 0);
  EXPECT_THAT(trace, HasSubstr("removing unpack folder left behind: " + temp_ + "\\hotfix-0123456789abcdef"));
  // Everything that is no link is gone. Wine cannot remove a Unix link
  // through the Windows calls, so the links (and the folder holding one) stay
  // there; on Windows they go as well.
  EXPECT_FALSE(Exists(leftover + "\\sub")) << trace;
  EXPECT_FALSE(Exists(leftover + "\\readonly.txt")) << trace;
  const std::vector<std::string> after = Names(temp_);
  EXPECT_NE(std::find(after.begin(), after.end(), "hotfix-notours"), after.end());
  RemovePlantedLink(leftover + "\\link");
  RemovePlantedLink(linkLeftover);
  EXPECT_EQ(Names(outside + "\\"), std::vector<std::string>{"keep.txt"});
  ExpectPlantedFolderUntouched();
}

}  // namespace
