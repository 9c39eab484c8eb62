// A test program whose one test leaves a thread that starts only after the
// test has ended: created suspended, and resumed 2 s later by another
// thread.
#include <windows.h>

#include <gtest/gtest.h>

namespace {

DWORD WINAPI Nothing(void*) { return 0; }

DWORD WINAPI ResumeLater(void* thread) {
  Sleep(2000);
  ResumeThread(static_cast<HANDLE>(thread));
  return 0;
}

}  // namespace

TEST(LateThread, StartsAfterTheTest) {
  HANDLE late = CreateThread(nullptr, 0, Nothing, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(late, nullptr);
  HANDLE resumer = CreateThread(nullptr, 0, ResumeLater, late, 0, nullptr);
  ASSERT_NE(resumer, nullptr);
  CloseHandle(resumer);
}
