// basicmend's code called directly on a platform outside the NT family, played
// by the test: no service is touched, the language files are still copied.
#include <gtest/gtest.h>

#include "plugins/basicmend/basicmend.h"
#include "machine_fixtures.h"
#include "test_service.h"

using namespace bmtest;
using testsupport::ScratchDir;

namespace {

BOOL WINAPI Windows98(OSVERSIONINFOA* info) {
  info->dwMajorVersion = 4;
  info->dwMinorVersion = 10;
  info->dwPlatformId = VER_PLATFORM_WIN32_WINDOWS;
  return TRUE;
}

BOOL WINAPI VersionFails(OSVERSIONINFOA*) { return FALSE; }

class PlayPlatform {
 public:
  explicit PlayPlatform(basicmend::GetVersionFn query) { basicmend::g_getVersion = query; }
  ~PlayPlatform() { basicmend::RestoreVersionQuery(); }
  PlayPlatform(const PlayPlatform&) = delete;
  PlayPlatform& operator=(const PlayPlatform&) = delete;
};

class BasicmendOtherPlatform : public ::testing::Test {
 protected:
  StopRecords records_;
  PrivateTempFolder temp_;
  LanguageLog log_;
  ScratchDir dir_{"bmini"};
  ScratchDir install_{"bminst"};
  ComponentKey key_{UniqueName("Plat")};
};

TEST_F(BasicmendOtherPlatform, LeavesServicesAloneAndStillCopiesLanguageFiles) {
  ASSERT_TRUE(key_.SetFolder(install_.Path()));
  ASSERT_TRUE(testsupport::WriteFileBytes(install_.File("strings.dll.ENU"), "english"));
  TestService running("plat-run"), recorded("plat-rec");
  ASSERT_TRUE(running.Start());
  ASSERT_TRUE(recorded.Start());
  std::string ini = WriteIni(dir_, "[PLUGUPD]\nProductLanguage=ENU\n[Svc]\nRegKEy=" + key_.Name() +
                                       "\nStopService1=" + recorded.Name() + "\nStopService2=" + running.Name() +
                                       "\nLanguageFile1=strings.dll\n");
  std::string first = WriteIni(dir_, "[Svc]\nStopService1=" + recorded.Name() + "\n", "first.ini");

  // On this system the first service is stopped and recorded...
  EXPECT_EQ(IU_PreUpdate(first.c_str(), "Svc"), 1);
  ASSERT_EQ(recorded.State(), static_cast<DWORD>(SERVICE_STOPPED));

  for (basicmend::GetVersionFn query : {&Windows98, &VersionFails}) {
    SCOPED_TRACE(query == &Windows98 ? "Windows 98" : "no version");
    PlayPlatform platform(query);
    DeleteFileA(install_.File("strings.dll").c_str());
    // ...then neither stops nor starts anything on the other platform.
    EXPECT_EQ(IU_PreUpdate(ini.c_str(), "Svc"), 1);
    EXPECT_EQ(running.State(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(running.Marks("stop").empty());
    int flag = 5;
    EXPECT_EQ(IU_PostUpdate(ini.c_str(), "Svc", &flag), 1);
    EXPECT_EQ(flag, 5);
    EXPECT_EQ(recorded.State(), static_cast<DWORD>(SERVICE_STOPPED));
    std::string copied;
    EXPECT_TRUE(testsupport::ReadFileBytes(install_.File("strings.dll"), &copied));
    EXPECT_EQ(copied, "english");
  }
  EXPECT_EQ(log_.Appended().size(), 6u);  // three lines each time
  // Back on this system the recorded service is started again.
  int flag = 0;
  EXPECT_EQ(IU_PostUpdate(first.c_str(), "Svc", &flag), 1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(recorded.State(), static_cast<DWORD>(SERVICE_RUNNING));
}

}  // namespace
