// System functions looked up on first use: from the system folder only.
#include <gtest/gtest.h>

#include <string>

#include "paths.h"
#include "base/system_api.h"
#include "base/utils.h"

using namespace testsupport;

namespace {

std::string ModuleFolder(HMODULE module) {
  char path[MAX_PATH] = {0};
  DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  std::string text = ToLower(std::string(path, n));
  size_t slash = text.rfind('\\');
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

}  // namespace

TEST(SystemApi, LoadsASystemLibraryFromTheSystemFolder) {
  // pdh is linked by nothing here, so the lookup has to load it.
  ASSERT_EQ(GetModuleHandleA("pdh.dll"), nullptr);
  FARPROC open = GetSystemFunction("pdh.dll", "PdhOpenQueryA");
  ASSERT_NE(open, nullptr);
  HMODULE pdh = GetModuleHandleA("pdh.dll");
  ASSERT_NE(pdh, nullptr);
  EXPECT_EQ(open, GetProcAddress(pdh, "PdhOpenQueryA"));
  char system[MAX_PATH] = {0};
  ASSERT_GT(GetSystemDirectoryA(system, MAX_PATH), 0u);
  EXPECT_EQ(ModuleFolder(pdh), ToLower(system));

  // A library already loaded is used as it is.
  EXPECT_EQ(GetSystemFunction("kernel32.dll", "GetTickCount"),
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount"));
}

TEST(SystemApi, MissingLibraryOrFunctionGivesNull) {
  EXPECT_EQ(GetSystemFunction("pdh.dll", "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetSystemFunction("no_such_library_pw.dll", "Anything"), nullptr);
}

TEST(SystemApi, NeverLoadsALibraryPlantedBesideTheProgram) {
  const char* kName = "base_planted.dll";
  ASSERT_NE(GetFileAttributesA(BinPath(kName).c_str()), INVALID_FILE_ATTRIBUTES) << BinPath(kName);
  EXPECT_EQ(GetSystemFunction(kName, "PlantedFunction"), nullptr);
  EXPECT_EQ(GetModuleHandleA(kName), nullptr);

  // The plain search order would have found it beside the program.
  HMODULE planted = LoadLibraryA(kName);
  ASSERT_NE(planted, nullptr);
  EXPECT_NE(GetProcAddress(planted, "PlantedFunction"), nullptr);
  FreeLibrary(planted);
}

// A loader that lacks the LOAD_LIBRARY_SEARCH_* flags, as on XP: the library
// comes by its full path from the system folder, never from beside the program.
class WithoutSearchFlags : public ::testing::Test {
 protected:
  static bool No() { return false; }
  void SetUp() override { g_loaderHasSearchFlags = &No; }
  void TearDown() override { g_loaderHasSearchFlags = saved_; }
  bool (*saved_)() = g_loaderHasSearchFlags;
};

TEST_F(WithoutSearchFlags, LoadsASystemLibraryFromTheSystemFolder) {
  ASSERT_EQ(GetModuleHandleA("pdh.dll"), nullptr);
  FARPROC open = GetSystemFunction("pdh.dll", "PdhOpenQueryA");
  ASSERT_NE(open, nullptr);
  char system[MAX_PATH] = {0};
  ASSERT_GT(GetSystemDirectoryA(system, MAX_PATH), 0u);
  EXPECT_EQ(ModuleFolder(GetModuleHandleA("pdh.dll")), ToLower(system));
}

TEST_F(WithoutSearchFlags, NeverLoadsALibraryPlantedBesideTheProgram) {
  const char* kName = "base_planted.dll";
  ASSERT_NE(GetFileAttributesA(BinPath(kName).c_str()), INVALID_FILE_ATTRIBUTES) << BinPath(kName);
  EXPECT_EQ(GetSystemFunction(kName, "PlantedFunction"), nullptr);
  EXPECT_EQ(GetModuleHandleA(kName), nullptr);
}
