/*
 * Gives tests two views of what the code under test reports. LogCapture remembers the size of the
 * log file at construction and later parses only the bytes added since, keeping the lines of this
 * process. KavoTraceCapture installs a sink that appends to one static list, so its instances
 * share their texts and a new one clears them.
 */
#include "trace_capture.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "agentlink/core/kavo_trace.h"
#include "paths.h"
#include "base/tracelog.h"

namespace agentlinktest {

namespace {
unsigned long long FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}
void Collect(const char* text) { KavoTraceCapture::Texts().push_back(text); }
}  // namespace

LogCapture::LogCapture() : path_(GetLogFilePath()), start_(FileSize(path_)) {}

std::vector<std::string> LogCapture::Messages() const {
  std::string bytes;
  std::vector<std::string> lines;
  if (!testsupport::ReadFileBytes(path_, &bytes)) return lines;
  // A file that has not grown past the start, or was cut below it, gives no lines.
  if (start_ < bytes.size()) bytes = bytes.substr(static_cast<size_t>(start_)); else return lines;
  char tag[32];
  // The spaces on both sides make the match exact: process 12 looks for " p:0012 ", which does not
  // match " p:00123 ".
  std::snprintf(tag, sizeof tag, " p:%04lu ", GetCurrentProcessId());
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t p = line.find(tag);
    if (p == std::string::npos) continue;
    // Searching from p + 1 lets the space that ends the tag also be the one that begins " t:".
    size_t t = line.find(" t:", p + 1);
    if (t == std::string::npos) continue;
    size_t textStart = line.find(' ', t + 1);
    if (textStart == std::string::npos) continue;
    std::string text = line.substr(textStart + 1);
    if (!text.empty() && text[0] == '\t') text.erase(0, 1);
    lines.push_back(text);
  }
  return lines;
}

bool LogCapture::Has(const std::string& text) const {
  auto lines = Messages();
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

KavoTraceCapture::KavoTraceCapture() {
  Texts().clear();
  SetKavoTraceSink(&Collect);
}
KavoTraceCapture::~KavoTraceCapture() { SetKavoTraceSink(nullptr); }
// The sink is a plain function without an object to write to, hence the static list.
std::vector<std::string>& KavoTraceCapture::Texts() {
  static std::vector<std::string> texts;
  return texts;
}
bool KavoTraceCapture::Has(const std::string& text) const {
  return std::find(Texts().begin(), Texts().end(), text) != Texts().end();
}

}  // namespace agentlinktest
