// A process that dies holding the description's lock while a selection step
// waits for it: the step reads the whole description (the lock is free again)
// or fails; it never takes an unread description for an empty multi-fix that
// counts as fully processed.
#include <gtest/gtest.h>

#include <string>

#include "paths.h"
#include "process.h"
#include "session_test_support.h"

namespace {

using namespace sessiontest;

constexpr DWORD kSkip = 11038;

const char kDescription[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n<hotfix>\r\n"
    "<content>HF0</content>\r\n<Version>8.3.120</Version>\r\n<Id>LOCK-1</Id>\r\n</hotfix>\r\n"
    "<HF0><Index>0</Index><Id>HF-0</Id><Hash>1000</Hash><OID>1.3.6.1.4.1.7193.30.1</OID>"
    "<VerMin></VerMin><VerMax></VerMax><Reboot>0</Reboot><FilePath>C:\\hf0.kit</FilePath></HF0>\r\n"
    "</setup>\r\n";

TEST(DescriptionLockTest, AbandonedLockNeverEndsTheRunAsFullyProcessed) {
  SessionKeyGuard guard;
  testsupport::ScratchDir dir("lock");
  ASSERT_TRUE(CopyFileA(testsupport::BinPath("lock_probe.exe").c_str(),
                        dir.File("lock_probe.exe").c_str(), FALSE));
  ASSERT_TRUE(testsupport::WriteFileBytes(dir.File("hotfix.xml"), kDescription));

  int abandonments = 0;
  for (int wait = 0; wait < 16; ++wait) {
    SCOPED_TRACE("lock abandoned before wait " + std::to_string(wait));
    SessionKeyGuard::Clear();
    testsupport::RunOptions options;
    options.currentDirectory = dir.Path();
    const testsupport::ProcessResult r = testsupport::RunProcess(
        testsupport::Quote(dir.File("lock_probe.exe")) + " " + std::to_string(wait), options);
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timedOut);
    const std::string abandoned = Field(r.output, "abandoned");
    ASSERT_FALSE(abandoned.empty()) << r.output;
    // Without the agent the one hotfix cannot be judged: a step that read the
    // description answers "detection problem" (11038, nothing stored); one
    // that could not read it fails with an internal error.
    EXPECT_FALSE(GetValue("sn0").has_value()) << "the multi-fix was marked processed";
    EXPECT_TRUE(r.exitCode == 1 || r.exitCode == kSkip) << r.exitCode;
    if (r.exitCode == 1) {
      EXPECT_TRUE(GetValue("sn4").has_value()) << "a failed read is an internal error";
    }
    if (abandoned == "1") ++abandonments;
  }
  EXPECT_GT(abandonments, 0) << "the lock was never left abandoned";
}

}  // namespace
