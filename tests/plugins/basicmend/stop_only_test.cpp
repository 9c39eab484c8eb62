// basicmend's IU_PreUpdate alone, with a real service: it touches the service
// of its own, the service log in its own temporary folder and the machine-wide
// record of stopped services.
#include <gtest/gtest.h>

#include "machine_fixtures.h"
#include "process.h"
#include "test_service.h"

using namespace bmtest;
using testsupport::Quote;

namespace {

TEST(BasicmendStopOnly, ASlowStopIsPolledThirtyTimesAndStillSucceeds) {
  StopRecords records;
  PrivateTempFolder temp;
  testsupport::ScratchDir dir("bmini");
  TestService slow("slow", "--stop-wait 120000");
  ASSERT_TRUE(slow.Start());
  std::string ini = WriteIni(dir, "[Svc]\nStopService1=" + slow.Name() + "\n");
  testsupport::RunOptions options;
  options.timeoutMs = 90000;
  testsupport::ProcessResult r =
      testsupport::RunProcess(Quote(testsupport::BinPath("iuhost.exe")) + " --steps pre " +
                                  Quote(testsupport::BinPath("basicmend.dll")) + " " + Quote(ini) + " Svc",
                              options);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(r.output, "IU_PreUpdate: 1\r\n");

  std::vector<long> ms;
  std::vector<std::string> texts = ServiceLogTexts(temp.ServiceLogPath(), &ms);
  std::string q = "\"" + slow.Name() + "\"";
  std::vector<std::string> expected = {">log open", "Service " + q + " opened",
                                       "[Initial] Service " + q + " status=4", "Sending stop control to service " + q};
  for (int poll = 0; poll < 30; ++poll) expected.push_back("[" + std::to_string(poll) + "] Service " + q + " status=3");
  expected.insert(expected.end(), {"[Final] Service " + q + " status=3", "Service post-stop timeout=0",
                                   "Service " + q + " stop operation completed, result=0", "<log close"});
  ASSERT_EQ(texts, expected);
  for (size_t i = 5; i < 34; ++i) EXPECT_GE(ms[i] - ms[i - 1], 990) << "poll line " << i;
}

}  // namespace
