// The unpack folder itself: the access list it is created with, read back
// through the Windows API, and names made in advance that are never used.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include "controller/unpack_folder.h"
#include "paths.h"

namespace {

// The descriptor the folder was created with, as the system stored it: Wine
// keeps no access lists of files (it maps them to Unix modes), so the test
// takes a copy of what CreateDirectoryA is given.
std::string g_givenDescriptor;
std::vector<std::string> g_createdPaths;
BOOL WINAPI RecordingCreateDirectory(LPCSTR path, LPSECURITY_ATTRIBUTES security) {
  g_createdPaths.push_back(path);
  if (security && security->lpSecurityDescriptor) {
    char* text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
            security->lpSecurityDescriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
      g_givenDescriptor = text;
      LocalFree(text);
    }
    // The access list as the API reads it.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorDacl(security->lpSecurityDescriptor, &present, &dacl, &defaulted) ||
        !present || !dacl ||
        !GetSecurityDescriptorControl(security->lpSecurityDescriptor, &control, &revision)) {
      g_givenDescriptor += " no dacl";
    } else {
      if (!(control & SE_DACL_PROTECTED)) g_givenDescriptor += " not protected";
      for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
        BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
        DWORD s1 = sizeof system, s2 = sizeof admins;
        CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &s1);
        CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &s2);
        const PSID sid = &ace->SidStart;
        g_givenDescriptor += std::string(" ace:") +
                             (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE ? "allow" : "other") +
                             (EqualSid(sid, system) ? ",system" : EqualSid(sid, admins) ? ",admins" : ",someone") +
                             (ace->Mask == FILE_ALL_ACCESS ? ",all" : ",partial") +
                             ((ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) ==
                                      (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
                                  ? ",inherited"
                                  : ",here only");
      }
    }
  }
  return CreateDirectoryA(path, security);
}

// Random bytes as the test says: each call gives the next of its values.
std::vector<unsigned char> g_nextRandom;
BOOLEAN APIENTRY KnownRandom(PVOID buffer, ULONG bytes) {
  static unsigned char n = 0;
  std::memset(buffer, ++n, bytes);
  g_nextRandom.push_back(n);
  return TRUE;
}

BOOL WINAPI AlwaysTaken(LPCSTR, LPSECURITY_ATTRIBUTES) {
  SetLastError(ERROR_ALREADY_EXISTS);
  return FALSE;
}

class UnpackFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_createdPaths.clear();
    g_givenDescriptor.clear();
    g_unpackNameRandom = KnownRandom;
    g_createUnpackDirectory = RecordingCreateDirectory;
  }
  void TearDown() override {
    g_unpackNameRandom = savedRandom_;
    g_createUnpackDirectory = savedCreate_;
  }
  testsupport::ScratchDir dir_{"unpackdir"};
  std::string temp_ = dir_.Path() + "\\";
  decltype(g_unpackNameRandom) savedRandom_ = g_unpackNameRandom;
  decltype(g_createUnpackDirectory) savedCreate_ = g_createUnpackDirectory;
};

std::string NameOf(unsigned char byte) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", byte);
  std::string name = "hotfix-";
  for (int i = 0; i < 8; ++i) name += hex;
  return name;
}

TEST_F(UnpackFolderTest, AccessListLetsInSystemAndAdministratorsOnly) {
  std::string folder;
  ASSERT_TRUE(CreateUnpackFolder(temp_, folder));
  EXPECT_EQ(GetFileAttributesA(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(g_givenDescriptor,
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA) ace:allow,system,all,inherited ace:allow,admins,all,inherited");
  EXPECT_TRUE(RemoveUnpackFolder(folder));
  EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Names that exist already, as anyone could have made them beforehand, are
// passed over and left as they are; the folder gets the first free name.
TEST_F(UnpackFolderTest, NamesMadeInAdvanceAreNeverUsed) {
  // KnownRandom gives 01.., 02.., 03..: the next draws are known.
  unsigned char next = 0;
  {
    std::string probe;
    ASSERT_TRUE(CreateUnpackFolder(temp_, probe));
    next = g_nextRandom.back();
    ASSERT_TRUE(RemoveUnpackFolder(probe));
  }
  const std::string first = temp_ + NameOf(static_cast<unsigned char>(next + 1));
  const std::string second = temp_ + NameOf(static_cast<unsigned char>(next + 2));
  ASSERT_TRUE(CreateDirectoryA(first.c_str(), nullptr));
  ASSERT_TRUE(testsupport::WriteFileBytes(first + "\\planted.kit", "planted"));
  ASSERT_TRUE(CreateDirectoryA(second.c_str(), nullptr));
  std::string folder;
  ASSERT_TRUE(CreateUnpackFolder(temp_, folder));
  EXPECT_EQ(folder, temp_ + "\\" + NameOf(static_cast<unsigned char>(next + 3)));
  std::string planted;
  EXPECT_TRUE(testsupport::ReadFileBytes(first + "\\planted.kit", &planted));
  EXPECT_EQ(planted, "planted");
  EXPECT_NE(GetFileAttributesA(second.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(RemoveUnpackFolder(folder));
}

// When every name drawn is taken, no folder is used at all.
TEST_F(UnpackFolderTest, NoFreeNameIsNoFolder) {
  g_createUnpackDirectory = AlwaysTaken;
  std::string folder = "untouched";
  EXPECT_FALSE(CreateUnpackFolder(temp_, folder));
  EXPECT_EQ(folder, "untouched");
}

}  // namespace
