// The lock mutex of a description that another process made first, under this
// account or another one: the file is still read and written under that same
// mutex.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <future>

#include "description/install_config.h"
#include "paths.h"
#include "test_files.h"

using testsupport::ScratchDir;

namespace {

// The named mutex created as its first maker would, with a descriptor given in
// SDDL, and held open for the test.
class ForeignMutex {
 public:
  ForeignMutex(const std::string& name, const char* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, nullptr)) return;
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    handle_ = CreateMutexA(&attributes, FALSE, name.c_str());
    created_ = handle_ && GetLastError() != ERROR_ALREADY_EXISTS;
    LocalFree(descriptor);
  }
  ~ForeignMutex() {
    if (handle_) CloseHandle(handle_);
  }
  bool Created() const { return created_; }
  // Whether a thread other than the caller's could take the mutex at once.
  bool FreeForOthers() const {
    return std::async(std::launch::async, [h = handle_] {
             DWORD r = WaitForSingleObject(h, 0);
             if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ReleaseMutex(h);
             return r == WAIT_OBJECT_0;
           }).get();
  }

 private:
  HANDLE handle_ = nullptr;
  bool created_ = false;
};

TEST(DescriptionLockOwner, AMutexMadeFirstByAnotherProcessIsShared) {
  const struct {
    const char* what;
    const char* sddl;
  } cases[] = {
      // what the product itself gives the mutex
      {"this account", "D:(A;;0x00100001;;;WD)"},
      // owned by LocalSystem: asking for every right is refused, waiting and
      // releasing are granted
      {"another account", "O:SYD:(A;;0x00100001;;;WD)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir("lockowner");
    const std::string path = dir.File("hotfix.xml");
    ASSERT_TRUE(testsupport::WriteFileBytes(path, desctest::Description("1", "")));
    ForeignMutex foreign(CSyncMarkupSTL::LockMutexName(path), c.sddl);
    ASSERT_TRUE(foreign.Created());

    CInstallConfig config;
    ASSERT_EQ(config.Open(path), 0);
    EXPECT_TRUE(config.SetValue("8.3.120", "/setup/hotfix/Version"));
    EXPECT_EQ(config.GetValue("/setup/hotfix/Version", true), "8.3.120");

    FileLock lock(path);
    ASSERT_TRUE(lock.Held());
    EXPECT_FALSE(foreign.FreeForOthers());  // one mutex: held through our handle
  }
}

}  // namespace
