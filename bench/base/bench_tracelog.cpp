// Cost of the trace log against the bare file operations it is made of, both
// measured in the same run:
//  - one trace line (LogMessage) against an open, seek, write and close of the
//    same bytes on the same file;
//  - one line of a burst (LogBurst) against the formatting of the same line
//    alone (local time, prefix, text into a line buffer), one line of the
//    same open handle (one open per 100 lines) and a single line, all measured
//    in the same rotating turns; since a burst writes each line at once, its
//    floor is the formatting and the write on a held handle together;
//  - LogStartRun's trimming of a 20 MiB + 1 byte file against a plain read of
//    its last 10 MiB (into a buffer allocated for it) and a write of them at
//    the start.
// Lines are timed in alternating pairs and compared by their medians; trimming
// by the fastest of several alternating rounds, the one least disturbed by
// other load on the machine.
// Writes to the trace file in the Windows folder and puts its former content
// back when done.
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/handles.h"
#include "base/tracelog.h"
#include "support/figures.h"

namespace {

// The fastest round: the one least disturbed by other load on the machine.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

bool ReadAll(const std::string& path, std::string& bytes) {
  unique_hfile f(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr));
  if (!f) return false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(f.get(), &size)) return false;
  bytes.resize(static_cast<size_t>(size.QuadPart));
  DWORD read = 0;
  return bytes.empty() ||
         (ReadFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
          read == bytes.size());
}

bool WriteAll(const std::string& path, const std::string& bytes) {
  unique_hfile f(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return false;
  DWORD written = 0;
  return bytes.empty() ||
         (WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
          written == bytes.size());
}

// The floor of one line: the same bytes appended by open, seek, write, close.
void BareLine(const std::string& path, const std::string& line) {
  unique_hfile f(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return;
  SetFilePointer(f.get(), 0, nullptr, FILE_END);
  DWORD written = 0;
  WriteFile(f.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// The floor of a burst line: what a line is made of before it is written, the
// local time, the prefix and the formatted text in a line buffer.
char g_formatted[kLogLineBuffer];
void FormatOnly(const char* format, ...) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  const std::string prefix = FormatLogPrefix(now, GetCurrentProcessId(), GetCurrentThreadId());
  memcpy(g_formatted, prefix.data(), prefix.size());
  g_formatted[prefix.size()] = '\t';
  va_list args;
  va_start(args, format);
  vsnprintf(g_formatted + prefix.size() + 1, sizeof(g_formatted) - prefix.size() - 1, format, args);
  va_end(args);
}

LONGLONG FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The floor of trimming: read the last 10 MiB into a new buffer, write them at
// the start, cut.
void BareTrim(const std::string& path) {
  std::unique_ptr<char[]> buffer(new char[kLogKeepSize]);
  unique_hfile f(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size, pos;
  GetFileSizeEx(f.get(), &size);
  pos.QuadPart = size.QuadPart - kLogKeepSize;
  SetFilePointerEx(f.get(), pos, nullptr, FILE_BEGIN);
  DWORD n = 0;
  ReadFile(f.get(), buffer.get(), kLogKeepSize, &n, nullptr);
  pos.QuadPart = 0;
  SetFilePointerEx(f.get(), pos, nullptr, FILE_BEGIN);
  WriteFile(f.get(), buffer.get(), n, &n, nullptr);
  SetEndOfFile(f.get());
}

}  // namespace

int main() {
  const std::string path = GetLogFilePath();
  std::string saved;
  bool existed = ReadAll(path, saved);

  // ---- one trace line ----
  const char* text = "cannot open description C:\\mf\\hotfix.xml (error 2)";
  SYSTEMTIME now;
  GetLocalTime(&now);
  const std::string line =
      FormatLogPrefix(now, GetCurrentProcessId(), GetCurrentThreadId()) + "\t" + text + "\r\n";
  // Pairs of one bare line and one trace line, in alternating order, so that
  // both see the same load; the medians are compared.
  const int kPairs = 3000;
  std::vector<double> logTimes, bareTimes;
  DeleteFileA(path.c_str());
  for (int i = 0; i < kPairs; ++i) {
    double t0 = Seconds();
    if (i % 2) {
      BareLine(path, line);
    } else {
      LogMessage("%s", text);
    }
    double t1 = Seconds();
    if (i % 2) {
      LogMessage("%s", text);
    } else {
      BareLine(path, line);
    }
    double t2 = Seconds();
    bareTimes.push_back(i % 2 ? t1 - t0 : t2 - t1);
    logTimes.push_back(i % 2 ? t2 - t1 : t1 - t0);
  }
  double bareLine = Median(bareTimes), logLine = Median(logTimes);

  // ---- lines of a burst: turns of 100 burst lines, 100 lines formatted
  // only, 100 lines written through one handle, and 100 single lines, in
  // rotating order ----
  const int kTurns = 30, kBurst = 100, kKinds = 4;
  std::vector<double> burstTimes, formatTimes, heldTimes, singleTimes;
  for (int turn = 0; turn < kKinds * kTurns; ++turn) {
    const int kind = (turn + turn / kKinds) % kKinds;
    double t0 = Seconds();
    if (kind == 0) {
      LogBurst burst;
      for (int i = 0; i < kBurst; ++i) LogMessage("%s", text);
    } else if (kind == 1) {
      for (int i = 0; i < kBurst; ++i) FormatOnly("%s", text);
    } else if (kind == 2) {
      unique_hfile f(CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      DWORD written = 0;
      for (int i = 0; i < kBurst; ++i)
        WriteFile(f.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    } else {
      for (int i = 0; i < kBurst; ++i) LogMessage("%s", text);
    }
    const double each = (Seconds() - t0) / kBurst;
    (kind == 0 ? burstTimes : kind == 1 ? formatTimes : kind == 2 ? heldTimes : singleTimes).push_back(each);
  }
  // Every line of the pairs and the turns is in the file, each as long as `line`.
  const LONGLONG expectedBytes =
      static_cast<LONGLONG>(2 * kPairs + 3 * kTurns * kBurst) * static_cast<LONGLONG>(line.size());
  const bool allLines = FileSize(path) == expectedBytes;

  // ---- trimming a 20 MiB + 1 byte file ----
  std::string big(kLogTrimThreshold + 1, 'x');
  for (size_t i = 120; i < big.size(); i += 121) big[i] = '\n';
  std::vector<double> trimTimes, bareTrimTimes;
  for (int round = 0; round < 9; ++round) {
    WriteAll(path, big);
    double t0 = Seconds();
    BareTrim(path);
    double t1 = Seconds();
    WriteAll(path, big);
    double t2 = Seconds();
    LogStartRun();
    double t3 = Seconds();
    bareTrimTimes.push_back(t1 - t0);
    trimTimes.push_back(t3 - t2);
  }
  std::string after;
  bool trimmed = ReadAll(path, after) && after.size() <= kLogKeepSize;
  double bareTrim = Min(bareTrimTimes), trim = Min(trimTimes);

  if (existed) {
    WriteAll(path, saved);
  } else {
    DeleteFileA(path.c_str());
  }

  std::printf("trace line:  %.1f us  (floor: open/seek/write/close %.1f us)  ratio %.2f  target <= 1.30\n",
              logLine * 1e6, bareLine * 1e6, logLine / bareLine);
  std::printf("burst line:  %.1f / %.1f us (median / minimum)  (floor: formatting it %.1f / %.1f us)  "
              "ratio %.2f / %.2f; a write on a held handle %.1f / %.1f us, a single line %.1f / %.1f us%s\n",
              Median(burstTimes) * 1e6, Min(burstTimes) * 1e6, Median(formatTimes) * 1e6, Min(formatTimes) * 1e6,
              Median(burstTimes) / Median(formatTimes), Min(burstTimes) / Min(formatTimes),
              Median(heldTimes) * 1e6, Min(heldTimes) * 1e6, Median(singleTimes) * 1e6, Min(singleTimes) * 1e6,
              allLines ? "" : "  (lines were NOT all written)");
  std::printf("burst line against formatting it and a write on a held handle: ratio %.2f / %.2f (median / minimum)\n",
              Median(burstTimes) / (Median(formatTimes) + Median(heldTimes)),
              Min(burstTimes) / (Min(formatTimes) + Min(heldTimes)));
  std::printf("LogStartRun: %.1f ms on 20 MiB + 1 byte  (floor: read+write 10 MiB %.1f ms)  ratio %.2f  target <= 2.00%s\n",
              trim * 1e3, bareTrim * 1e3, trim / bareTrim, trimmed ? "" : "  (file was NOT trimmed)");
  return 0;
}
