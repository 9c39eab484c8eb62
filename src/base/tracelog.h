// The trace log: patchwarden.log in the Windows folder, shared by all runs.
// Every line is "yyyy/mm/dd hh:mm:ss.mmm p:pppp t:tttt " (local time, process
// and thread id) and its text, appended by its own open, write and close (in
// a burst, LogBurst, by a write on the handle the burst holds) so that it is
// on disk when the writer returns. The handle appends only, and
// writers of concurrent processes take turns through a byte-range lock far
// beyond the file's content, so that no line overwrites another; a writer
// waits for that lock a second at most, then writes without it. Nothing here
// reports failure: a line that cannot be written is dropped.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <string_view>

// The write of a line's bytes: WriteFile (tests put in one that stops short,
// as a disk that fills up does).
using LogWriteFunction = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
extern LogWriteFunction g_logWriteFile;

// Effective debug level: 0 at start, raised at start-up from the registry, the
// DebugLevel switch and the multi-fix description.
extern uint32_t g_debugLevel;

// Size of the line buffer (prefix and text, terminator included). Longer lines
// are cut at the buffer's end; CR LF is always added after the text.
constexpr size_t kLogLineBuffer = 1024;
// LogStartRun trims the file when it is larger than this ...
constexpr uint32_t kLogTrimThreshold = 0x1400000;  // 20 MiB
// ... keeping at most its last kLogKeepSize bytes, from a line start.
constexpr uint32_t kLogKeepSize = 0xA00000;        // 10 MiB

// A traced function's scope: writes the scope name as a line when opened.
// `threshold` is the debug level from which the scope counts as verbose; it
// filters nothing, as every line is written at every debug level, and is kept
// so that each scope's verbosity stays stated where the scope is opened.
class Log {
 public:
  explicit Log(std::string_view name, uint32_t threshold = 0);
  virtual ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
};

// Lines that follow each other at once (a loop that writes a line per item):
// while one lives, the lines of its thread share one handle of the file,
// opened at their first line and closed when the process's last burst ends,
// instead of an open and close per line. Each line is still written when it
// is logged, with one write, so that a process killed inside a burst loses no
// line it has finished. The writers' lock is taken once for a turn of up to 64
// of the burst's lines and given back after them, when the thread's outermost
// burst ends and before any line of the process that is not in a burst, so
// that other writers get their turn. Keep a burst to a loop that does nothing
// slow between its lines: while it lives the file cannot be deleted or
// renamed, and within a turn other writers wait.
class LogBurst {
 public:
  LogBurst();
  ~LogBurst();
  LogBurst(const LogBurst&) = delete;
  LogBurst& operator=(const LogBurst&) = delete;
};

// One line: prefix and the text unchanged.
void LogText(std::string_view text);
// One line: prefix, TAB, then the printf-formatted text. The writer of all messages.
void LogMessage(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));
// One line: prefix and the printf-formatted text, no TAB (the empty line of
// LogStartRun).
void LogFormat(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));
// Start of a run: an empty line and a line of 48 '-', then the file is cut to
// its last 10 MiB (from a line start) when it is larger than 20 MiB.
void LogStartRun();

// The size housekeeping of LogStartRun on the file at `path`: when it is larger
// than kLogTrimThreshold, its last kLogKeepSize bytes, from the first byte after
// their first line feed (all of them when they hold none), become the whole
// file. true when the file was cut. The file is left as it is when the lock
// of its writers cannot be had within a second.
bool TrimLogFile(const std::string& path);

// The path of the trace file (computed on first use, then kept).
std::string GetLogFilePath();
// The trace file path for a given Windows folder text ("C:\WINDOWS" gives
// "C:\WINDOWS\patchwarden.log"; quotes are removed, an empty folder gives ".\").
std::string LogFilePathForFolder(const std::string& windowsFolder);
// The line prefix for the given local time, process id and thread id.
std::string FormatLogPrefix(const SYSTEMTIME& localTime, DWORD processId, DWORD threadId);
