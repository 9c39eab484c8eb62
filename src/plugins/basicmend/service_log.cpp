/*
 * Appends timestamped lines to a text file in the temporary folder, from an opening line to a
 * closing one. The file pointer is the whole state: while it is null, writing and closing do
 * nothing, so callers may ignore a failed open.
 */
#include "plugins/basicmend/service_log.h"

#include <windows.h>

#include <cstdarg>

#include "base/system_text.h"

namespace basicmend {

std::string LocalTimestamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[40];
  snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour,
           t.wMinute, t.wSecond, t.wMilliseconds);
  return text;
}

std::string ServiceLog::Path() {
  const std::string folder = SizedText([](char* buffer, DWORD size) { return GetTempPathA(size, buffer); });
  if (folder.empty()) return {};
  // GetTempPathA ends its result with a backslash, so none is added here.
  return folder + "basicmend.log";
}

ServiceLog::~ServiceLog() { Close(); }

bool ServiceLog::Open() {
  // A second call on an open log writes no second opening line.
  if (file_) return true;
  std::string path = Path();
  if (path.empty()) return false;
  file_ = fopen(path.c_str(), "a");  // text mode: lines end in CR LF
  if (!file_) return false;
  fprintf(file_, "%s >log open\n", LocalTimestamp().c_str());
  fflush(file_);
  return true;
}

void ServiceLog::Write(const char* format, ...) {
  if (!file_) return;
  fprintf(file_, "%s ", LocalTimestamp().c_str());
  va_list args;
  va_start(args, format);
  vfprintf(file_, format, args);
  va_end(args);
  fflush(file_);
}

void ServiceLog::Close() {
  if (!file_) return;
  fprintf(file_, "%s <log close\n", LocalTimestamp().c_str());
  fflush(file_);
  fclose(file_);
  // Keeps the destructor from closing the file again after an explicit close.
  file_ = nullptr;
}

}  // namespace basicmend
