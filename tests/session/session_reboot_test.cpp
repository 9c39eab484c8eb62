// Reboot detection: the last boot time from the performance counters and its
// comparison with a recorded reboot request.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session/reboot.h"
#include "session/session.h"
#include "session_test_support.h"
#include "base/utils.h"
#include "clock.h"

using namespace sessiontest;

namespace {

// (date, time) moved by `seconds`.
void Shift(int32_t& date, int32_t& time, int64_t seconds) {
  SYSTEMTIME st = testsupport::ShiftSystemTime(
      testsupport::MakeSystemTime(static_cast<WORD>(date / 10000), static_cast<WORD>(date / 100 % 100),
                                  static_cast<WORD>(date % 100), static_cast<WORD>(time / 10000),
                                  static_cast<WORD>(time / 100 % 100), static_cast<WORD>(time % 100)),
      seconds * 1000);
  date = EncodeDate(st);
  time = EncodeTime(st);
}

TEST(LastBootTest, IsNowMinusTheUpTime) {
  int32_t date = 0;
  int32_t time = 0;
  ASSERT_TRUE(GetLastBootDateTime(date, time));
  // The same instant from the tick count (which counts from the boot as well).
  SYSTEMTIME now{};
  // The expected value is built from UTC, so a boot time given in local time would miss the window
  // wherever the two differ.
  GetSystemTime(&now);
  int32_t expectedDate = EncodeDate(now);
  int32_t expectedTime = EncodeTime(now);
  Shift(expectedDate, expectedTime, -static_cast<int64_t>(GetTickCount64() / 1000));
  int32_t lowDate = expectedDate, lowTime = expectedTime;
  int32_t highDate = expectedDate, highTime = expectedTime;
  // Five seconds on either side absorb the time that passes between the two readings and the
  // fractions dropped from both.
  Shift(lowDate, lowTime, -5);
  Shift(highDate, highTime, 5);
  // Date and time are compared as one key, because the time alone would order wrongly when the
  // window crosses midnight.
  EXPECT_GE(DateTimeKey(date, time), DateTimeKey(lowDate, lowTime)) << date << " " << time;
  EXPECT_LE(DateTimeKey(date, time), DateTimeKey(highDate, highTime)) << date << " " << time;
  // The last two digits are seconds. Subtracting from the packed number itself would leave values
  // such as 99 there: 100000 - 1 is 99999.
  EXPECT_LT(time % 100, 60);
}

// One row of the table. The messages listed must all appear in the trace, but others may appear
// too and their order is not checked.
struct RebootCase {
  const char* name;
  std::vector<SessionItemId> markers;  // present with value 0
  // When false, the item still gets its number but is marked absent, so the row shows that the
  // flag decides and not the value.
  bool withDate;
  bool withTime;
  int64_t offsetFromBoot;  // request time relative to the last boot, seconds
  bool result;
  std::vector<std::string> messages;
};

TEST(RebootAfterRequestTest, DecidesOnTheRecordedRequest) {
  int32_t bootDate = 0;
  int32_t bootTime = 0;
  ASSERT_TRUE(GetLastBootDateTime(bootDate, bootTime));
  // This is 946080000 seconds. Shift multiplies it by 10000000, which needs the 64-bit type.
  constexpr int64_t kYears = 30LL * 365 * 24 * 3600;
  const RebootCase cases[] = {
      {"no request, date and time present", {}, true, true, -kYears, false,
       {"reboot request is not detected"}},
      {"request long before the boot", {RebootRequest}, true, true, -kYears, true,
       {"reboot request detected", "reboot occured after reboot request"}},
      {"postponed request before the boot", {PostponedRebootRequest}, true, true, -kYears, true,
       {"postponed reboot request detected", "reboot occured after reboot request"}},
      {"both requests", {RebootRequest, PostponedRebootRequest}, true, true, -kYears, true,
       {"reboot request detected", "postponed reboot request detected"}},
      {"request far in the future", {RebootRequest}, true, true, kYears, false,
       {"last boot occured before reboot request"}},
      {"request a second before the boot", {RebootRequest}, true, true, -1, true,
       {"reboot occured after reboot request"}},
      {"request seconds after the boot", {PostponedRebootRequest}, true, true, 3, false,
       {"last boot occured before reboot request"}},
      {"date missing", {RebootRequest}, false, true, -kYears, false,
       {"cannot get reboot request date"}},
      {"time missing", {RebootRequest}, true, false, -kYears, false,
       {"cannot get reboot request time"}},
  };
  for (const RebootCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session session{Session::NoOpen{}};
    // A marker with value 0 still counts as a request: its presence is what matters.
    for (SessionItemId id : c.markers) session.items[id] = {true, 0};
    int32_t date = bootDate;
    int32_t time = bootTime;
    // The offsets tolerate a boot time that reads one second differently inside the call. With -1,
    // a boot read a second earlier falls in the request's own second and still counts as after it;
    // with 3, a boot read a second later is still before the request.
    Shift(date, time, c.offsetFromBoot);
    session.items[RebootRequestDate] = {c.withDate, date};
    session.items[RebootRequestTime] = {c.withTime, time};
    // Made anew for each row just before the call, so that lines of earlier rows are not found
    // again.
    TraceCapture trace;
    EXPECT_EQ(IsRebootAfterRequest(session), c.result);
    const auto lines = trace.Lines(GetCurrentProcessId());
    ASSERT_FALSE(lines.empty());
    // Lines keeps the untabbed line with the function's name, which Messages leaves out.
    EXPECT_EQ(lines.front(), "IsRebootAfterRequest");
    const auto messages = trace.Messages(GetCurrentProcessId());
    for (const std::string& m : c.messages)
      EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end()) << m;
    // Both times are traced only when the comparison is reached, which takes a marker, a date and
    // a time.
    const bool compared = c.withDate && c.withTime && !c.markers.empty();
    const std::string request =
        "reboot request date: " + std::to_string(date) + ", time: " + std::to_string(time);
    EXPECT_EQ(std::find(messages.begin(), messages.end(), request) != messages.end(), compared);
    // Only the beginning is matched, since the boot time read by the call may differ by a second
    // from bootTime.
    const bool bootLine = std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.rfind("last boot date: ", 0) == 0;
    });
    EXPECT_EQ(bootLine, compared);
  }
}

// A boot in the same second as the request counts as after it. The boot time
// is now minus whole seconds of up-time, so two readings can differ by a
// second: a case counts only when the boot time that the call itself read
// (its trace line) is the request's.
TEST(RebootAfterRequestTest, BootInTheSameSecondAsTheRequestCountsAsAfterIt) {
  int sameSecond = 0;
  for (int attempt = 0; attempt < 50 && sameSecond < 3; ++attempt) {
    int32_t date = 0;
    int32_t time = 0;
    // Read again on each attempt, to keep it close to the reading the call makes itself.
    ASSERT_TRUE(GetLastBootDateTime(date, time));
    Session session{Session::NoOpen{}};
    session.items[RebootRequest] = {true, 0};
    session.items[RebootRequestDate] = {true, date};
    session.items[RebootRequestTime] = {true, time};
    TraceCapture trace;
    const bool after = IsRebootAfterRequest(session);
    const auto messages = trace.Messages(GetCurrentProcessId());
    const std::string same =
        "last boot date: " + std::to_string(date) + ", time: " + std::to_string(time);
    if (std::find(messages.begin(), messages.end(), same) == messages.end()) continue;
    ++sameSecond;
    EXPECT_TRUE(after);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "reboot occured after reboot request"),
              messages.end());
  }
  // Without this check the test would pass with nothing compared if every attempt had been
  // skipped.
  EXPECT_GT(sameSecond, 0) << "the boot time never read the same twice";
}

}  // namespace
