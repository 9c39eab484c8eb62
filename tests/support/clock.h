// Clock set-ups for tests: a SYSTEMTIME from its fields, and one moved by an
// interval (through FILETIME, so that days, months and years carry).
#pragma once
#include <windows.h>

#include <cstdint>

namespace testsupport {

inline SYSTEMTIME MakeSystemTime(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0,
                                 WORD milliseconds = 0) {
  SYSTEMTIME t{};
  t.wYear = year;
  t.wMonth = month;
  t.wDay = day;
  t.wHour = hour;
  t.wMinute = minute;
  t.wSecond = second;
  t.wMilliseconds = milliseconds;
  return t;
}

// `t` moved by `milliseconds` (earlier when negative).
inline SYSTEMTIME ShiftSystemTime(const SYSTEMTIME& t, int64_t milliseconds) {
  FILETIME ft{};
  SystemTimeToFileTime(&t, &ft);
  ULARGE_INTEGER u{{ft.dwLowDateTime, ft.dwHighDateTime}};
  u.QuadPart += static_cast<ULONGLONG>(milliseconds * 10000);
  ft = {u.LowPart, u.HighPart};
  SYSTEMTIME moved{};
  FileTimeToSystemTime(&ft, &moved);
  return moved;
}

}  // namespace testsupport
