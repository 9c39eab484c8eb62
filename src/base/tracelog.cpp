#include "base/tracelog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/handles.h"
#include "base/system_text.h"
#include "base/utils.h"

uint32_t g_debugLevel = 0;
LogWriteFunction g_logWriteFile = WriteFile;

namespace {

// The byte that appending writers and the trimming lock, each for the moment
// of its write (a burst for a turn of its lines): far beyond the size of any trace file, so that no content is
// locked.
constexpr DWORD kAppendLockOffsetLow = 0xFFFFFFF0;
constexpr DWORD kAppendLockOffsetHigh = 0x0000000F;
// How long a line waits for that lock at most; after one wait that ran out,
// the process's lines no longer wait at all.
constexpr DWORD kAppendWaitMs = 1000;

// Computed when the first line is about to be written, then kept.
std::string g_logPath;
// The file's end has been looked at (on the process's first line).
bool g_endChecked = false;
// The file ends inside a line (a write that was cut): the next line starts
// with CR LF.
bool g_lineEndPending = false;
// A wait for the append lock ran out once: from then on lines are written at once.
bool g_waitRanOut = false;
// The bursts that the thread has open, those of the whole process, and the
// handle that their lines share. A burst's line is written on that handle at
// once, as every line is; what the burst saves is the open and close of each
// line, and the lock: taken at a turn's first line and kept for kTurnLines
// lines at most, then given back, so that other writers get their turn while
// the burst goes on.
constexpr int kTurnLines = 64;
thread_local int t_burstDepth = 0;
int g_openBursts = 0;
unique_hfile g_burstFile;
bool g_turnLocked = false;  // the burst's handle holds the append lock
int g_turnLines = 0;        // lines of the burst written in this turn

// The process's writers take turns: the burst handle, its turn and what is
// known of the file's end belong to the process, not to one thread.
class WriterTurn {
 public:
  WriterTurn() { EnterCriticalSection(Section()); }
  ~WriterTurn() { LeaveCriticalSection(Section()); }
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;

 private:
  static CRITICAL_SECTION* Section() {
    static CRITICAL_SECTION section;
    static const bool initialized = (InitializeCriticalSection(&section), true);
    (void)initialized;
    return &section;
  }
};

const std::string& LogPath() {
  if (g_logPath.empty()) {
    std::string text = SizedText([](char* buffer, DWORD size) { return GetWindowsDirectoryA(buffer, size); });
    if (text.empty()) {
      text = "c:\\temp";
      CreateDirectoryA(text.c_str(), nullptr);
    }
    g_logPath = LogFilePathForFolder(text);
  }
  return g_logPath;
}

// Prefix and text together in the line buffer; what does not fit is cut.
struct LineBuffer {
  char text[kLogLineBuffer + 2];  // + CR LF, written after the buffer's text
  size_t length = 0;

  LineBuffer() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::string prefix = FormatLogPrefix(now, GetCurrentProcessId(), GetCurrentThreadId());
    length = 0;
    Append(prefix.data(), prefix.size());
  }
  void Append(const char* data, size_t n) {
    size_t room = kLogLineBuffer - 1 - length;
    if (n > room) n = room;
    memcpy(text + length, data, n);
    length += n;
  }
  void AppendFormat(const char* format, va_list args) {
    size_t room = kLogLineBuffer - length;  // includes the terminator
    int n = vsnprintf(text + length, room, format, args);
    if (n < 0) {
      text[length] = '\0';
      return;
    }
    length += (static_cast<size_t>(n) < room) ? static_cast<size_t>(n) : room - 1;
  }
  // Puts CR LF after the text; the line's size with them.
  size_t End() {
    text[length] = '\r';
    text[length + 1] = '\n';
    return length + 2;
  }
};

// Tries the append lock until it is granted or kAppendWaitMs has passed; true
// when it is held (released after the write, or by the file's close). Another holder's turn is
// the moment of one write or of a burst's turn of lines, so the wait is short; a holder that does not let
// go (a stuck or hostile process) delays one line of each process by
// kAppendWaitMs, after which the process writes without the lock.
bool LockAppending(HANDLE file) {
  if (g_waitRanOut) return false;
  const DWORD start = GetTickCount();
  for (DWORD attempt = 0;; ++attempt) {
    OVERLAPPED lock{};
    lock.Offset = kAppendLockOffsetLow;
    lock.OffsetHigh = kAppendLockOffsetHigh;
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lock))
      return true;
    if (GetLastError() != ERROR_LOCK_VIOLATION) return false;  // not lockable: write as it is
    if (GetTickCount() - start >= kAppendWaitMs) {
      g_waitRanOut = true;
      return false;
    }
    Sleep(attempt < 16 ? 0 : 1);
  }
}

void UnlockAppending(HANDLE file) {
  OVERLAPPED lock{};
  lock.Offset = kAppendLockOffsetLow;
  lock.OffsetHigh = kAppendLockOffsetHigh;
  UnlockFileEx(file, 0, 1, 0, &lock);
}

// true when the file's last byte is not a line feed: a line there was cut.
bool EndsInsideALine(HANDLE file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size) || size.QuadPart == 0) return false;
  LARGE_INTEGER last;
  last.QuadPart = size.QuadPart - 1;
  char byte = '\n';
  DWORD read = 0;
  if (!SetFilePointerEx(file, last, nullptr, FILE_BEGIN) ||
      !ReadFile(file, &byte, 1, &read, nullptr) || read != 1)
    return false;
  return byte != '\n';
}

// Writes all of `bytes`; false when fewer were written (a full disk).
bool WriteAll(HANDLE file, const char* bytes, DWORD size) {
  DWORD written = 0;
  return g_logWriteFile(file, bytes, size, &written, nullptr) && written == size;
}

HANDLE OpenForAppending() {
  return CreateFileA(LogPath().c_str(), FILE_APPEND_DATA | FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Appends one line, ending with CR LF, with one write. The handle appends
// only, so every write lands at the end of the file; the append lock keeps two
// writers from taking the same end (Wine appends by seeking to the end first),
// but only for a bounded time. A line that the disk cut short is ended with
// CR LF, now or before the next line, so that it runs into no other line; a
// line none of which was written is dropped.
void AppendLine(HANDLE file, const char* bytes, size_t size) {
  // Looked at on the process's first line, and again while a cut line of its
  // own waits for its end (another process may have ended it meanwhile).
  if (!g_endChecked || g_lineEndPending) {
    g_endChecked = true;
    g_lineEndPending = EndsInsideALine(file);
  }
  if (g_lineEndPending) {
    if (!WriteAll(file, "\r\n", 2)) return;  // still full: the line is dropped
    g_lineEndPending = false;
  }
  DWORD written = 0;
  if (g_logWriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr) && written == size) return;
  if (written > 0 && written < size && !WriteAll(file, "\r\n", 2)) g_lineEndPending = true;
}

// The burst's turn ends: the lock is given back.
void EndTurn() {
  if (g_turnLocked) UnlockAppending(g_burstFile.get());
  g_turnLocked = false;
  g_turnLines = 0;
}

// A line of a burst, on the handle the bursts share (opened at their first
// line), under the lock of the turn.
void WriteBurstLine(const char* line, size_t size) {
  if (!g_burstFile) {
    g_burstFile.reset(OpenForAppending());
    if (!g_burstFile) return;
  }
  if (g_turnLines == 0) g_turnLocked = LockAppending(g_burstFile.get());
  AppendLine(g_burstFile.get(), line, size);
  if (++g_turnLines == kTurnLines) EndTurn();
}

// One line, written before the writer returns: in a burst on the handle the
// bursts share; otherwise with its own open and close, once a burst's turn has
// given the lock back (the lock belongs to a handle, and this line's own
// handle would wait for it).
void WriteLine(LineBuffer& line) {
  const size_t end = line.End();
  WriterTurn turn;
  if (t_burstDepth > 0) {
    WriteBurstLine(line.text, end);
    return;
  }
  EndTurn();
  unique_hfile file(OpenForAppending());
  if (!file) return;
  LockAppending(file.get());
  AppendLine(file.get(), line.text, end);  // the close releases the lock
}

// One line: the prefix, `lead`, then the printf-formatted text.
void WriteFormatted(std::string_view lead, const char* format, va_list args) {
  LineBuffer line;
  line.Append(lead.data(), lead.size());
  line.AppendFormat(format, args);
  WriteLine(line);
}

}  // namespace

std::string FormatLogPrefix(const SYSTEMTIME& t, DWORD processId, DWORD threadId) {
  char buf[96];
  int n = snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d.%03d p:%04d t:%04d ",
                   t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                   static_cast<int>(processId), static_cast<int>(threadId));
  if (n < 0) return std::string();
  return std::string(buf, static_cast<size_t>(n) < sizeof(buf) ? n : sizeof(buf) - 1);
}

std::string LogFilePathForFolder(const std::string& windowsFolder) {
  return AddTrailingBackslash(Unquote(windowsFolder)) + "patchwarden.log";
}

std::string GetLogFilePath() { return LogPath(); }

LogBurst::LogBurst() {
  WriterTurn turn;
  ++t_burstDepth;
  ++g_openBursts;
}

LogBurst::~LogBurst() {
  WriterTurn turn;
  --t_burstDepth;
  if (--g_openBursts == 0) {
    g_turnLocked = false;
    g_turnLines = 0;
    g_burstFile.reset();  // the close gives the lock back
  } else if (t_burstDepth == 0) {
    EndTurn();
  }
}

// The threshold filters nothing (tracelog.h).
Log::Log(std::string_view name, uint32_t /*threshold*/) { LogText(name); }

Log::~Log() = default;

void LogText(std::string_view text) {
  LineBuffer line;
  line.Append(text.data(), text.size());
  WriteLine(line);
}

void LogMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted("\t", format, args);
  va_end(args);
}

void LogFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteFormatted({}, format, args);
  va_end(args);
}

void LogStartRun() {
  const std::string& path = LogPath();
  LogFormat("%s", "");
  LogText("------------------------------------------------");
  TrimLogFile(path);
}

bool TrimLogFile(const std::string& path) {
  unique_hfile file(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  // A file whose lock is not to be had is trimmed at a later start: without
  // it, lines appended meanwhile would be cut away.
  if (!LockAppending(file.get())) return false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart <= kLogTrimThreshold) return false;

  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kLogKeepSize]);
  if (!buffer) return false;
  LARGE_INTEGER from;
  from.QuadPart = size.QuadPart - kLogKeepSize;
  if (!SetFilePointerEx(file.get(), from, nullptr, FILE_BEGIN)) return false;
  DWORD read = 0;
  if (!ReadFile(file.get(), buffer.get(), kLogKeepSize, &read, nullptr) || read < kLogKeepSize)
    return false;

  const char* kept = buffer.get();
  DWORD keptSize = kLogKeepSize;
  if (const void* lf = memchr(buffer.get(), '\n', kLogKeepSize)) {
    DWORD i = static_cast<DWORD>(static_cast<const char*>(lf) - buffer.get());
    kept = buffer.get() + i + 1;
    keptSize = kLogKeepSize - 1 - i;
  }

  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  if (!SetFilePointerEx(file.get(), zero, nullptr, FILE_BEGIN)) return false;
  DWORD written = 0;
  // The file is cut only after a complete copy: the kept text came from beyond
  // the first 10 MiB, so a failed write still leaves it at the end of the file.
  if (!WriteFile(file.get(), kept, keptSize, &written, nullptr) || written != keptSize) return false;
  return SetEndOfFile(file.get()) != FALSE;
}
