// basicmend's IU_PreUpdate alone, linked in and called directly with a real
// service: it touches the service of its own, the service log in its own
// temporary folder and the machine-wide record of stopped services.
#include <gtest/gtest.h>

#include "machine_fixtures.h"
#include "plugins/basicmend/basicmend.h"
#include "short_waits.h"
#include "test_service.h"

using namespace bmtest;

namespace {

// The polls are one a second in the product; here they are 10 ms apart, so the
// thirty of them are over long before the service stops, 700 ms after the
// control.
TEST(BasicmendStopOnly, ASlowStopIsPolledThirtyTimesAndStillSucceeds) {
  constexpr DWORD kPollMs = 10;
  StopRecords records;
  PrivateTempFolder temp;
  testsupport::ScratchDir dir("bmini");
  TestService slow("slow", "--stop-wait 700");
  ASSERT_TRUE(slow.Start());
  std::string ini = WriteIni(dir, "[Svc]\nStopService1=" + slow.Name() + "\n");
  {
    ShortWaits waits(kPollMs, 0);
    EXPECT_EQ(IU_PreUpdate(ini.c_str(), "Svc"), 1);
  }
  // Still stopping, yet the stop reported 0: the service is recorded to be
  // started again.
  EXPECT_EQ(slow.State(), static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_TRUE(StopRecords::Read(slow.Name()));

  std::vector<long> ms;
  std::vector<std::string> texts = ServiceLogTexts(temp.ServiceLogPath(), &ms);
  std::string q = "\"" + slow.Name() + "\"";
  std::vector<std::string> expected = {">log open", "Service " + q + " opened",
                                       "[Initial] Service " + q + " status=4", "Sending stop control to service " + q};
  for (int poll = 0; poll < 30; ++poll) expected.push_back("[" + std::to_string(poll) + "] Service " + q + " status=3");
  expected.insert(expected.end(), {"[Final] Service " + q + " status=3", "Service post-stop timeout=0",
                                   "Service " + q + " stop operation completed, result=0", "<log close"});
  ASSERT_EQ(texts, expected);
  // Each poll line follows one wait; the first poll comes a wait after the control.
  for (size_t i = 4; i < 34; ++i) EXPECT_GE(ms[i] - ms[i - 1], static_cast<long>(kPollMs) - 1) << "poll line " << i;
  // The product's waits are back: a second per poll, ten seconds for a start.
  EXPECT_EQ(basicmend::g_serviceWaits.stopPollMs, 1000u);
  EXPECT_EQ(basicmend::g_serviceWaits.startWaitMs, 10000u);
}

}  // namespace
