#include "tracelog.h"

#include <shlobj.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "handles.h"
#include "system_api.h"
#include "utils.h"

uint32_t g_debugLevel = 0;

namespace {

// The byte that appending writers lock: far beyond the size of any trace file.
constexpr DWORD kAppendLockOffsetLow = 0xFFFFFFF0;
constexpr DWORD kAppendLockOffsetHigh = 0x0000000F;

// Computed when the first line is about to be written, then kept.
std::string g_logPath;

const std::string& LogPath() {
  if (g_logPath.empty()) {
    char folder[MAX_PATH] = {0};
    auto getFolderPath =
        SystemFunction<decltype(&SHGetFolderPathA)>("shell32.dll", "SHGetFolderPathA");
    if (!getFolderPath || FAILED(getFolderPath(nullptr, CSIDL_WINDOWS, nullptr, 0, folder)))
      folder[0] = '\0';
    folder[MAX_PATH - 1] = '\0';
    std::string text(folder);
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
};

// Writers of different processes are kept from seeking to the same end offset
// at once by an exclusive lock on one byte far beyond any real content (readers
// are not affected); without it, two lines appended at the same moment land on
// the same offset and one of them is lost. Trimming holds it too, so that no
// line is appended while the file is rewritten.
void LockAppending(HANDLE file) {
  OVERLAPPED lock{};
  lock.Offset = kAppendLockOffsetLow;
  lock.OffsetHigh = kAppendLockOffsetHigh;
  LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock);
}

// Appends one line with its own open, seek, write and close.
void WriteLine(LineBuffer& line) {
  const std::string& path = LogPath();
  unique_hfile file(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  // Held until the file is closed, which releases it. A failed lock still writes.
  LockAppending(file.get());
  SetFilePointer(file.get(), 0, nullptr, FILE_END);
  line.text[line.length] = '\r';
  line.text[line.length + 1] = '\n';
  DWORD written = 0;
  WriteFile(file.get(), line.text, static_cast<DWORD>(line.length + 2), &written, nullptr);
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

Log::Log(std::string_view name, uint32_t /*threshold*/) { LogText(name); }

Log::~Log() = default;

void LogText(std::string_view text) {
  LineBuffer line;
  line.Append(text.data(), text.size());
  WriteLine(line);
}

void LogMessage(const char* format, ...) {
  LineBuffer line;
  line.Append("\t", 1);
  va_list args;
  va_start(args, format);
  line.AppendFormat(format, args);
  va_end(args);
  WriteLine(line);
}

void LogFormat(const char* format, ...) {
  LineBuffer line;
  va_list args;
  va_start(args, format);
  line.AppendFormat(format, args);
  va_end(args);
  WriteLine(line);
}

void LogStartRun() {
  const std::string& path = LogPath();
  LogText("");
  LogText("------------------------------------------------");
  TrimLogFile(path);
}

bool TrimLogFile(const std::string& path) {
  unique_hfile file(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LockAppending(file.get());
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
