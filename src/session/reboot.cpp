// Reboot detection through the "System Up Time" performance counter.
#include "session/reboot.h"

#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>

#include <string>

#include "base/handles.h"
#include "session/session.h"
#include "base/system_api.h"
#include "base/tracelog.h"
#include "base/utils.h"

namespace {

// Names are looked up by index because PdhAddCounterA expects them in the system's display
// language, where the English ones may be unknown.
constexpr DWORD kSystemObjectIndex = 2;
constexpr DWORD kSystemUpTimeIndex = 674;
constexpr DWORD kPerfNameChars = 2048;
// English names, used where the system cannot look a name up by its index.
constexpr char kSystemObjectName[] = "System";
constexpr char kSystemUpTimeName[] = "System Up Time";
// A FILETIME counts units of 100 nanoseconds.
constexpr LONGLONG kFileTimeUnitsPerSecond = 10000000;

// pdh.dll is looked up when the boot time is first asked for: only
// CreateSession needs it, and an import would load it into every step.
struct PdhApi {
  decltype(&PdhOpenQueryA) openQuery;
  decltype(&PdhLookupPerfNameByIndexA) lookupPerfNameByIndex;
  decltype(&PdhAddCounterA) addCounter;
  decltype(&PdhCollectQueryData) collectQueryData;
  decltype(&PdhGetFormattedCounterValue) getFormattedCounterValue;
  decltype(&PdhCloseQuery) closeQuery;

  // The set is used whole or not at all, so no later call has to test its own pointer.
  bool Complete() const {
    return openQuery && lookupPerfNameByIndex && addCounter && collectQueryData &&
           getFormattedCounterValue && closeQuery;
  }
};

// The lookup runs once, on the first call. Functions that were not found stay null for the life of
// the process, and every later boot time query then fails as well.
const PdhApi& Pdh() {
  static const PdhApi api = {
      SystemFunction<decltype(&PdhOpenQueryA)>("pdh.dll", "PdhOpenQueryA"),
      SystemFunction<decltype(&PdhLookupPerfNameByIndexA)>("pdh.dll", "PdhLookupPerfNameByIndexA"),
      SystemFunction<decltype(&PdhAddCounterA)>("pdh.dll", "PdhAddCounterA"),
      SystemFunction<decltype(&PdhCollectQueryData)>("pdh.dll", "PdhCollectQueryData"),
      SystemFunction<decltype(&PdhGetFormattedCounterValue)>("pdh.dll",
                                                             "PdhGetFormattedCounterValue"),
      SystemFunction<decltype(&PdhCloseQuery)>("pdh.dll", "PdhCloseQuery"),
  };
  return api;
}

// The owner of a performance query, closed through the looked-up
// PdhCloseQuery: a query is only opened once the whole set was found.
struct pdh_query_traits {
  using type = PDH_HQUERY;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { Pdh().closeQuery(h); }
};
using unique_pdh_query = unique_any<pdh_query_traits>;

std::string LookupPerfName(const PdhApi& api, DWORD index, const char* fallback) {
  char name[kPerfNameChars] = {};
  DWORD size = kPerfNameChars;
  // An empty name is treated like a failed lookup, since it would make a counter path that names
  // nothing.
  if (api.lookupPerfNameByIndex(nullptr, index, name, &size) == ERROR_SUCCESS &&
      name[0] != '\0') {
    name[kPerfNameChars - 1] = '\0';
    return name;
  }
  return fallback;
}

}  // namespace

bool GetLastBootDateTime(int32_t& date, int32_t& time) {
  const PdhApi& pdh = Pdh();
  if (!pdh.Complete()) return false;
  unique_pdh_query query;
  if (pdh.openQuery(nullptr, 0, query.put()) != ERROR_SUCCESS) return false;

  const std::string object = LookupPerfName(pdh, kSystemObjectIndex, kSystemObjectName);
  const std::string counter = LookupPerfName(pdh, kSystemUpTimeIndex, kSystemUpTimeName);
  const std::string path = "\\" + object + "\\" + counter;

  // The counter belongs to the query and goes away when the query is closed, so it needs no owner.
  PDH_HCOUNTER hcounter = nullptr;
  if (pdh.addCounter(query.get(), path.c_str(), 0, &hcounter) != ERROR_SUCCESS) return false;
  // One sample is enough: the up-time is an elapsed time, not a rate computed from two samples.
  if (pdh.collectQueryData(query.get()) != ERROR_SUCCESS) return false;
  PDH_FMT_COUNTERVALUE value = {};
  DWORD type = 0;
  // PDH_FMT_LARGE puts the result into largeValue, the member read below; the two must change
  // together. PDH_FMT_NOSCALE keeps the counter's default scale from altering the seconds.
  if (pdh.getFormattedCounterValue(hcounter, PDH_FMT_LARGE | PDH_FMT_NOSCALE, &type, &value) !=
      ERROR_SUCCESS)
    return false;
  const LONGLONG seconds = value.largeValue;

  SYSTEMTIME now = {};
  // UTC keeps clock changes for daylight saving out of the subtraction.
  GetSystemTime(&now);
  FILETIME ft = {};
  if (!SystemTimeToFileTime(&now, &ft)) return false;
  // The two halves are joined so that the subtraction can borrow across them.
  ULARGE_INTEGER units;
  units.LowPart = ft.dwLowDateTime;
  units.HighPart = ft.dwHighDateTime;
  // An up-time that is negative or reaches back before 1601 is no boot time.
  if (seconds < 0 ||
      static_cast<ULONGLONG>(seconds) > units.QuadPart / kFileTimeUnitsPerSecond)
    return false;
  // The check above keeps the product from overflowing and the difference from wrapping. With 3600
  // seconds of up-time, 36000000000 units are taken off, so 12:00:00 becomes 11:00:00.
  units.QuadPart -= static_cast<ULONGLONG>(seconds) * kFileTimeUnitsPerSecond;
  ft.dwLowDateTime = units.LowPart;
  ft.dwHighDateTime = units.HighPart;
  SYSTEMTIME boot = {};
  if (!FileTimeToSystemTime(&ft, &boot)) return false;
  // The outputs are written only here, after the last step that can fail.
  date = EncodeDate(boot);
  time = EncodeTime(boot);
  return true;
}

// Either kind of request is enough, and both share one recorded date and time. Whatever is missing
// or cannot be determined counts as no reboot, which leaves the request in place and CreateSession
// waiting.
bool IsRebootAfterRequest(const Session& session) {
  Log scope("IsRebootAfterRequest", 1);
  const bool request = session.HasItem(RebootRequest);
  if (request) LogMessage("reboot request detected");
  if (session.HasItem(PostponedRebootRequest)) {
    LogMessage("postponed reboot request detected");
  } else if (!request) {
    LogMessage("reboot request is not detected");
    return false;
  }
  if (!session.HasItem(RebootRequestDate)) {
    LogMessage("cannot get reboot request date");
    return false;
  }
  if (!session.HasItem(RebootRequestTime)) {
    LogMessage("cannot get reboot request time");
    return false;
  }
  const int32_t requestDate = session.ItemValue(RebootRequestDate);
  const int32_t requestTime = session.ItemValue(RebootRequestTime);
  LogMessage("reboot request date: %d, time: %d", requestDate, requestTime);

  int32_t bootDate = 0;
  int32_t bootTime = 0;
  if (!GetLastBootDateTime(bootDate, bootTime)) {
    LogMessage("cannot get last boot date and time");
    return false;
  }
  LogMessage("last boot date: %d, time: %d", bootDate, bootTime);
  // Date and time are compared as one key: a boot at 000100 on the day after a request at 235900
  // is later, although its time is the smaller number. Equal keys count as rebooted, since both
  // are known only to the second.
  if (DateTimeKey(bootDate, bootTime) < DateTimeKey(requestDate, requestTime)) {
    LogMessage("last boot occured before reboot request");
    return false;
  }
  LogMessage("reboot occured after reboot request");
  return true;
}
