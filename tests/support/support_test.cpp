#include <gtest/gtest.h>

#include "paths.h"
#include "process.h"

using namespace testsupport;

TEST(RunProcess, ReturnsAllThirtyTwoBitsOfTheExitCode) {
  // If only the low eight bits survived, 0x2B1E would come back as 0x1E.
  for (DWORD code : {0u, 1u, 0x2B1Eu, 0x40000001u, 0x80000001u, 0xFFFFFFFFu}) {
    char arg[16];
    snprintf(arg, sizeof(arg), "0x%lx", static_cast<unsigned long>(code));
    ProcessResult r = RunProcess(Quote(BinPath("exitwith.exe")) + " " + arg + " tail");
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, code);
    EXPECT_NE(r.output.find(std::string(arg) + " tail"), std::string::npos) << r.output;
  }
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
  ProcessResult r = RunProcess("Z:\\no\\such\\program.exe");
  EXPECT_FALSE(r.started);
}

// A test program does not end while one of its threads is still starting
// (under Wine such an end is a segmentation fault after the tests passed).
TEST(TestMain, WaitsAtTheEndForAThreadStillStarting) {
  const DWORD start = GetTickCount();
  ProcessResult r = RunProcess(Quote(BinPath("late_thread.exe")));
  const DWORD lasted = GetTickCount() - start;
  ASSERT_TRUE(r.started);
  EXPECT_GE(lasted, 2000u) << "ended before its thread was resumed and started";
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("waited at the end for"), std::string::npos) << r.output;
}
