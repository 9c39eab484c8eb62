// Binding of the agent libraries from beside the program and from the registry,
// run in a copy of the probe program inside a scratch folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>

#include "agentlink/core/delay_load.h"
#include "base/handles.h"
#include "paths.h"
#include "process.h"

namespace {

using testsupport::BinPath;
using testsupport::ScratchDir;

// Saves the two values of the delay-loading key and restores them (or removes
// the key it created) on destruction.
class DelayLoadingKeyGuard {
 public:
  // The old values are read before Clear, so each test starts with neither registry path set.
  // existed_ later decides between restoring the values and removing the key.
  DelayLoadingKeyGuard() {
    unique_hkey key;
    existed_ = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDelayLoadingKey, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
    for (int i = 0; i < 2; ++i) {
      char buffer[1024] = {};
      // One byte is held back so that the zero-filled buffer still ends in a NUL when the stored
      // text has none.
      DWORD size = sizeof buffer - 1, type = 0;
      had_[i] = existed_ && RegQueryValueExA(key.get(), kNames[i], nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                                             &size) == ERROR_SUCCESS;
      if (had_[i]) saved_[i] = buffer;
    }
    Clear();
  }
  // Clears first, so a value set by the test but not there before does not remain. had_ rather
  // than the text decides what is restored, so an empty value is put back as empty.
  ~DelayLoadingKeyGuard() {
    Clear();
    if (!existed_) {
      RegDeleteKeyA(HKEY_LOCAL_MACHINE, kDelayLoadingKey);
      return;
    }
    for (int i = 0; i < 2; ++i)
      if (had_[i]) Set(kNames[i], saved_[i]);
  }
  // ASSERT macros return from the function they stand in, so this must return void. A failure here
  // marks the test as failed but does not end the calling test body.
  static void Set(const char* name, const std::string& value) {
    unique_hkey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDelayLoadingKey, 0, nullptr, 0, KEY_WRITE, nullptr, key.put(),
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
  }

 private:
  static void Clear() {
    unique_hkey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDelayLoadingKey, 0, KEY_WRITE, key.put()) != ERROR_SUCCESS) return;
    for (const char* name : kNames) RegDeleteValueA(key.get(), name);
  }
  // The position of a name here is also its index in had_ and saved_.
  static constexpr const char* kNames[2] = {"KAVO32.dll", "ZORTAPI.dll"};
  bool existed_ = false;
  bool had_[2] = {};
  std::string saved_[2];
};

std::string Lower(std::string s) {
  // The cast is needed because tolower is undefined for negative values, which a plain char above
  // 127 can be.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

class BindingTest : public ::testing::Test {
 protected:
  // The two names may differ, which lets a test place a substitute library under the real one's
  // name. An existing target is overwritten, so Run can copy the probe again on a second call.
  void Copy(const std::string& from, const std::string& name) {
    ASSERT_TRUE(CopyFileA(BinPath(from).c_str(), dir.File(name).c_str(), FALSE)) << from;
  }
  // Runs the probe copied into the scratch folder.
  std::string Run(const std::string& args) {
    // Windows searches the program's own folder for libraries. Run from the build folder, the
    // probe would find the libraries there, and the tests could not control which ones are
    // present.
    Copy("agentlink_probe.exe", "agentlink_probe.exe");
    testsupport::ProcessResult r = testsupport::RunProcess(testsupport::Quote(dir.File("agentlink_probe.exe")) + " " + args);
    // EXPECT instead of ASSERT, because this function returns a value. Exit code 0 is required in
    // the failure tests too: the probe must survive a library that cannot be bound.
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    return r.output;
  }
  // Compares whole lines, so "first: 1" is not found in "first: 10". The carriage return of
  // Windows line ends is removed before comparing.
  static bool Has(const std::string& output, const std::string& line) {
    std::istringstream in(output);
    std::string l;
    while (std::getline(in, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l == line) return true;
    }
    return false;
  }
  static int Count(const std::string& output, const std::string& line) {
    std::istringstream in(output);
    std::string l;
    int n = 0;
    while (std::getline(in, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l == line) ++n;
    }
    return n;
  }
  // The test framework builds a new fixture for each test, so the registry values are saved,
  // cleared and restored around every single one.
  DelayLoadingKeyGuard key;
  ScratchDir dir{"agentbind"};
};

TEST_F(BindingTest, LibrariesBesideTheProgram) {
  Copy("KAVO32.dll", "KAVO32.dll");
  Copy("ZORTAPI.dll", "ZORTAPI.dll");
  std::string out = Run("bind");
  EXPECT_TRUE(Has(out, "first: 1")) << out;
  EXPECT_TRUE(Has(out, "second: 1")) << out;
  // One load line for two successful attempts shows that the second uses the library already
  // bound.
  EXPECT_EQ(Count(out, "trace: ZORTAPI.DLL loaded"), 1) << out;
  EXPECT_EQ(Count(out, "trace: KAVO32.DLL loaded"), 1) << out;
  // Checks which file was loaded, not just that one was. Both sides are lower-cased because
  // Windows may report a path in another case.
  EXPECT_TRUE(Has(Lower(out), Lower("KAVO32.dll from: " + dir.File("KAVO32.dll")))) << out;
  EXPECT_TRUE(Has(Lower(out), Lower("ZORTAPI.dll from: " + dir.File("ZORTAPI.dll")))) << out;
}

TEST_F(BindingTest, LibrariesOnlyInTheRegistry) {
  // Nothing is copied beside the probe, so the registry is the source under test. Each value holds
  // the full path of the file, not its folder.
  DelayLoadingKeyGuard::Set("KAVO32.dll", BinPath("KAVO32.dll"));
  DelayLoadingKeyGuard::Set("ZORTAPI.dll", BinPath("ZORTAPI.dll"));
  std::string out = Run("bind");
  EXPECT_TRUE(Has(out, "first: 1")) << out;
  EXPECT_TRUE(Has(Lower(out), Lower("KAVO32.dll from: " + BinPath("KAVO32.dll")))) << out;
  EXPECT_TRUE(Has(Lower(out), Lower("ZORTAPI.dll from: " + BinPath("ZORTAPI.dll")))) << out;
}

TEST_F(BindingTest, LibrariesNowhere) {
  std::string out = Run("bind");
  EXPECT_TRUE(Has(out, "first: 0")) << out;
  EXPECT_TRUE(Has(out, "second: 0")) << out;
  // Two error lines, against one load line on success: a failed binding is not remembered, and the
  // second attempt tries again.
  EXPECT_EQ(Count(out, "trace: Error delay-loading ZORTAPI.DLL"), 2) << out;
  EXPECT_EQ(Count(out, "trace: Error delay-loading KAVO32.DLL"), 2) << out;
  // The second bracket stays empty when the library itself is missing. When only the function is
  // missing, the test below expects 2 and the function name there.
  EXPECT_TRUE(Has(out, "guarded KAVODelayLoadInitialize: 1 info 1 [KAVO32.dll] []")) << out;
  EXPECT_TRUE(Has(out, "guarded PlxInitLibrary: 1 info 1 [ZORTAPI.dll] []")) << out;

  // Detection must also get through without the libraries; Run still demands exit code 0.
  out = Run("detect 1.3.6.1.4.1.7193.20 KB1");
  EXPECT_TRUE(Has(out, "trace: Delay load failed")) << out;
  EXPECT_EQ(Count(out, "log: exception in kavo handler"), 2) << out;
  EXPECT_TRUE(Has(out, "installed: 0 0")) << out;
  EXPECT_TRUE(Has(out, "notApplicable: 0 1")) << out;
}

TEST_F(BindingTest, MessagingLibraryWithoutItsInitFunction) {
  // The file loads under the expected name, so the failure comes from looking up the function, not
  // from finding the library.
  Copy("agentlink_nodelayinit.dll", "KAVO32.dll");
  Copy("ZORTAPI.dll", "ZORTAPI.dll");
  std::string out = Run("bind");
  // Both attempts fail although ZORTAPI.dll was bound: success needs both libraries.
  EXPECT_TRUE(Has(out, "first: 0")) << out;
  EXPECT_TRUE(Has(out, "second: 0")) << out;
  // The bound policy library is not called again; the messaging library is.
  EXPECT_EQ(Count(out, "trace: ZORTAPI.DLL loaded"), 1) << out;
  EXPECT_EQ(Count(out, "trace: Error delay-loading KAVO32.DLL / function missing"), 2) << out;
  EXPECT_TRUE(Has(out, "guarded KAVODelayLoadInitialize: 2 info 2 [KAVO32.dll] [KAVODelayLoadInitialize]")) << out;
  EXPECT_TRUE(Has(out, "guarded PlxInitLibrary: 0 info 0 [] []")) << out;
}

TEST_F(BindingTest, EmptyRegistryPathIsNoPath) {
  // Both values exist but neither is usable, so the guarded lines must equal those of
  // LibrariesNowhere.
  DelayLoadingKeyGuard::Set("KAVO32.dll", "");
  DelayLoadingKeyGuard::Set("ZORTAPI.dll", std::string(300, 'x'));  // longer than 259: no path either
  std::string out = Run("bind");
  EXPECT_TRUE(Has(out, "first: 0")) << out;
  EXPECT_TRUE(Has(out, "guarded KAVODelayLoadInitialize: 1 info 1 [KAVO32.dll] []")) << out;
  EXPECT_TRUE(Has(out, "guarded PlxInitLibrary: 1 info 1 [ZORTAPI.dll] []")) << out;
}

// The registry path may have up to 259 characters; one more and it counts as
// no path.
TEST_F(BindingTest, RegistryPathOfAtMost259Characters) {
  // With this library beside the probe, the result depends only on the registry path of
  // KAVO32.dll.
  Copy("ZORTAPI.dll", "ZORTAPI.dll");
  for (size_t length : {size_t{259}, size_t{260}}) {
    SCOPED_TRACE(length);
    // <scratch>\<length>\aaa...\KAVO32.dll, padded to `length` characters.
    std::string folder = dir.File(std::to_string(length));
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    const std::string fileName = "\\KAVO32.dll";
    // Strictly less, so that at least one padding character is left for the inner folder's name.
    ASSERT_LT(folder.size() + 1 + fileName.size(), length);
    ASSERT_LE(length - folder.size() - 1 - fileName.size(), 255u) << "one folder name holds at most 255";
    // With a folder of 60 characters and length 259, the padding is 259 - 60 - 1 - 11 = 187, where
    // 1 is the separator and 11 is "\KAVO32.dll".
    folder += "\\" + std::string(length - folder.size() - 1 - fileName.size(), 'a');
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)) << folder;
    std::string path = folder + fileName;
    ASSERT_EQ(path.size(), length);
    // The library must really be there, so that a "first: 0" cannot come from a missing file.
    ASSERT_TRUE(CopyFileA(BinPath("KAVO32.dll").c_str(), path.c_str(), FALSE));
    // Replaces the path of the previous round, so each round tests its own length.
    DelayLoadingKeyGuard::Set("KAVO32.dll", path);
    std::string out = Run("bind");
    EXPECT_TRUE(Has(out, length <= 259 ? "first: 1" : "first: 0")) << out;
    if (length > 259) {
      EXPECT_TRUE(Has(out, "guarded KAVODelayLoadInitialize: 1 info 1 [KAVO32.dll] []")) << out;
    }
  }
}

}  // namespace
