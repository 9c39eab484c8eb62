// The trace file itself: patchwarden.log in the Windows folder of the prefix.
// Each test keeps the file's former content and puts it back.
#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "base/handles.h"
#include "paths.h"
#include "process.h"
#include "base/tracelog.h"

using namespace testsupport;

namespace {

std::string WindowsLogPath() {
  char folder[MAX_PATH] = {0};
  EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_WINDOWS, nullptr, 0, folder), S_OK);
  return std::string(folder) + "\\patchwarden.log";
}

std::vector<std::string> SplitLines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  if (start < bytes.size()) lines.push_back(bytes.substr(start));  // unterminated rest
  return lines;
}

const std::regex kPrefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} p:(\d{4,}) t:(\d{4,}) )");

std::string OwnIds() {
  char ids[64];
  snprintf(ids, sizeof(ids), " p:%04lu t:%04lu ", GetCurrentProcessId(), GetCurrentThreadId());
  return ids;
}

class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = WindowsLogPath();
    existed_ = ReadFileBytes(path_, &saved_);
    DeleteFileA(path_.c_str());
  }
  void TearDown() override {
    if (existed_) {
      EXPECT_TRUE(WriteFileBytes(path_, saved_));
    } else {
      DeleteFileA(path_.c_str());
    }
  }
  std::string Content() {
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes(path_, &bytes));
    return bytes;
  }
  // This thread's lines (other processes may write the file meanwhile).
  std::vector<std::string> OwnLines() {
    std::vector<std::string> out;
    std::string ids = OwnIds();
    for (const std::string& line : SplitLines(Content())) {
      std::smatch m;
      if (std::regex_search(line, m, kPrefix) && line.find(ids) == 23) out.push_back(line);
    }
    return out;
  }
  // The texts (after the prefix) of this thread's lines.
  std::vector<std::string> OwnTexts() {
    std::vector<std::string> out;
    for (const std::string& line : OwnLines()) {
      std::smatch m;
      std::regex_search(line, m, kPrefix);
      out.push_back(line.substr(m.length(0)));
    }
    return out;
  }

  std::string path_;
  bool existed_ = false;
  std::string saved_;
};

}  // namespace

TEST_F(TraceFile, LivesInTheWindowsFolder) { EXPECT_EQ(GetLogFilePath(), path_); }

TEST_F(TraceFile, WritesScopeTextAndMessageLines) {
  {
    Log scope("HandleControllerMode", 5);
    LogMessage("cannot open %s (%d)", "x.xml", 2);
    LogText("plain text");
    LogFormat("%s-%03u", "fmt", 7u);
    LogMessage("%s", "");
  }
  std::string bytes = Content();
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  for (const std::string& line : OwnLines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kPrefix)) << line;
    EXPECT_EQ(std::stoul(m[1].str()), GetCurrentProcessId());
    EXPECT_EQ(std::stoul(m[2].str()), GetCurrentThreadId());
  }
  std::vector<std::string> texts = OwnTexts();
  std::vector<std::string> expected = {"HandleControllerMode", "\tcannot open x.xml (2)",
                                       "plain text", "fmt-007", "\t"};
  EXPECT_EQ(texts, expected);
}

// The lines of a burst, nested ones included, arrive in order; once the
// outermost burst ends the file is let go (it can be deleted), and the next
// burst's lines go to the file that is then at the path.
TEST_F(TraceFile, ABurstLetsGoOfTheFileWhenItEnds) {
  {
    LogBurst burst;
    LogMessage("row %d", 0);
    {
      LogBurst nested;
      LogMessage("row %d", 1);
    }
    LogMessage("row %d", 2);
  }
  EXPECT_EQ(OwnTexts(), (std::vector<std::string>{"\trow 0", "\trow 1", "\trow 2"}));
  ASSERT_TRUE(DeleteFileA(path_.c_str())) << GetLastError();
  {
    LogBurst burst;
    LogMessage("after");
  }
  EXPECT_EQ(OwnTexts(), std::vector<std::string>{"\tafter"});
}

TEST_F(TraceFile, PrefixCarriesLocalTime) {
  SYSTEMTIME before;
  GetLocalTime(&before);
  LogText("now");
  std::string line = OwnLines().at(0);
  char date[16];
  snprintf(date, sizeof(date), "%04d/%02d/%02d ", before.wYear, before.wMonth, before.wDay);
  if (before.wHour != 23 || before.wMinute != 59) {
    EXPECT_EQ(line.substr(0, 11), date) << line;
  }
}

TEST_F(TraceFile, CutsALineAtTheBufferEnd) {
  std::string longText(3000, 'x');
  LogMessage("%s", longText.c_str());
  LogText(longText);
  LogMessage("%s%s", std::string(1022, 'y').c_str(), "");  // just beyond the buffer too
  LogText("after");
  std::vector<std::string> lines = OwnLines();
  ASSERT_EQ(lines.size(), 4u);
  size_t prefix = lines[3].size() - 5;
  // Prefix and text fill the 1024-character buffer without its terminator.
  EXPECT_EQ(lines[0].size(), kLogLineBuffer - 1);
  EXPECT_EQ(lines[0].substr(prefix), "\t" + std::string(kLogLineBuffer - 2 - prefix, 'x'));
  EXPECT_EQ(lines[1].size(), kLogLineBuffer - 1);
  EXPECT_EQ(lines[1].substr(prefix), std::string(kLogLineBuffer - 1 - prefix, 'x'));
  EXPECT_EQ(lines[2].size(), kLogLineBuffer - 1);
  EXPECT_EQ(lines[3].substr(prefix), "after");

  // A text that just fits is kept whole.
  DeleteFileA(path_.c_str());
  std::string fits(kLogLineBuffer - 1 - prefix, 'z');
  LogText(fits);
  lines = OwnLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(prefix), fits);
}

namespace {

// Bytes the two start-of-run lines take, for this process and thread.
size_t StartRunBytes() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  size_t prefix = FormatLogPrefix(t, GetCurrentProcessId(), GetCurrentThreadId()).size();
  return prefix + 2 + prefix + 48 + 2;
}

}  // namespace

TEST_F(TraceFile, StartRunWritesTwoLinesAndKeepsASmallFile) {
  ASSERT_TRUE(WriteFileBytes(path_, "old line\r\n"));
  LogStartRun();
  std::string bytes = Content();
  ASSERT_EQ(bytes.substr(0, 10), "old line\r\n");
  std::vector<std::string> texts = OwnTexts();
  std::vector<std::string> expected = {"", std::string(48, '-')};
  EXPECT_EQ(texts, expected);
  size_t own = 0;
  for (const std::string& line : OwnLines()) own += line.size() + 2;
  EXPECT_EQ(own, StartRunBytes());
}

TEST_F(TraceFile, StartRunTrimsBeyondTwentyMebibytes) {
  // The size is read after the two start-of-run lines: a file that they bring to
  // exactly 20 MiB stays, one byte more and it is cut to its last 10 MiB.
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    size_t before = kLogTrimThreshold + extra - StartRunBytes();
    std::string old(before, 'o');
    for (size_t i = 99; i < before; i += 100) old[i] = '\n';
    old[before - 2] = '\r';
    old[before - 1] = '\n';
    ASSERT_TRUE(WriteFileBytes(path_, old));
    LogStartRun();
    std::string bytes = Content();
    if (extra == 0) {
      EXPECT_EQ(bytes.size(), kLogTrimThreshold);
      EXPECT_TRUE(bytes.compare(0, old.size(), old) == 0);
    } else {
      // The last 10 MiB, from the first line start within them.
      size_t tail = kLogTrimThreshold + 1 - kLogKeepSize;
      size_t firstLf = old.find('\n', tail);
      size_t keep = kLogTrimThreshold + 1 - (firstLf + 1);
      EXPECT_EQ(bytes.size(), keep);
      EXPECT_TRUE(bytes.compare(0, before - (firstLf + 1), old, firstLf + 1) == 0);
    }
    std::vector<std::string> texts = OwnTexts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], "");
    EXPECT_EQ(texts.back(), std::string(48, '-'));
    DeleteFileA(path_.c_str());
  }
}

// Several processes append at once, line by line or in bursts (the odd
// writers): every line arrives whole.
TEST_F(TraceFile, ConcurrentWritersLoseNoLine) {
  const int kWriters = 4, kLines = 300;
  std::vector<Child> children(kWriters);
  for (int w = 0; w < kWriters; ++w)
    ASSERT_TRUE(children[w].Start(Quote(BinPath("base_logwriter.exe")) + " writer" + std::to_string(w) + " " +
                                  std::to_string(kLines) + (w % 2 ? " burst" : "")));
  for (Child& c : children) {
    ProcessResult r = c.Wait(120000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0u);
  }
  std::set<std::string> seen;
  size_t writerLines = 0;
  for (const std::string& line : SplitLines(Content())) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kPrefix)) << testing::PrintToString(line);
    std::string text = line.substr(m.length(0));
    if (text.rfind("\twriter", 0) != 0) continue;
    seen.insert(text);
    ++writerLines;
  }
  EXPECT_EQ(writerLines, static_cast<size_t>(kWriters * kLines));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kLines; ++i)
      EXPECT_EQ(seen.count("\twriter" + std::to_string(w) + " " + std::to_string(i)), 1u);
}

// Lines that other processes append while the file is being trimmed survive,
// those of a burst (the second writer) as well.
TEST_F(TraceFile, TrimmingLosesNoConcurrentLine) {
  std::string old(kLogTrimThreshold + 1, 'o');
  for (size_t i = 99; i < old.size(); i += 100) old[i] = '\n';
  old[old.size() - 2] = '\r';
  old[old.size() - 1] = '\n';
  ASSERT_TRUE(WriteFileBytes(path_, old));

  const int kWriters = 2, kLines = 1500;
  std::vector<Child> children(kWriters);
  for (int w = 0; w < kWriters; ++w)
    ASSERT_TRUE(children[w].Start(Quote(BinPath("base_logwriter.exe")) + " writer" + std::to_string(w) + " " +
                                  std::to_string(kLines) + (w == 1 ? " burst" : "")));
  // Trim once the writers are under way.
  for (int i = 0; i < 2000; ++i) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExA(path_.c_str(), GetFileExInfoStandard, &data) &&
        data.nFileSizeLow > old.size())
      break;
    Sleep(1);
  }
  LogStartRun();
  for (Child& c : children) {
    ProcessResult r = c.Wait(120000);
    EXPECT_EQ(r.exitCode, 0u);
  }
  std::string bytes = Content();
  EXPECT_LT(bytes.size(), kLogKeepSize + 1024 * 1024);  // it was trimmed
  std::set<std::string> seen;
  for (const std::string& line : SplitLines(bytes)) {
    std::smatch m;
    if (std::regex_search(line, m, kPrefix)) seen.insert(line.substr(m.length(0)));
  }
  int missing = 0;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kLines; ++i)
      missing += seen.count("\twriter" + std::to_string(w) + " " + std::to_string(i)) == 0;
  EXPECT_EQ(missing, 0);
}

namespace {

// true when another process holds a lock on the byte at `offset` of the file.
bool LockedByOther(const std::string& path, DWORD low, DWORD high) {
  unique_hfile file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  OVERLAPPED at{};
  at.Offset = low;
  at.OffsetHigh = high;
  if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    UnlockFileEx(file.get(), 0, 1, 0, &at);
    return false;
  }
  return GetLastError() == ERROR_LOCK_VIOLATION;
}

// Whether this system refuses an appending write into a range that another
// handle holds locked: Windows does, Wine lets it through.
bool AppendsIntoALockedRangeAreRefused() {
  ScratchDir dir("pwlock");
  const std::string path = dir.File("probe");
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  unique_hfile holder(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  OVERLAPPED at{};
  EXPECT_TRUE(holder && LockFileEx(holder.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF, 0xFFFFFFFF, &at));
  unique_hfile writer(
      CreateFileA(path.c_str(), FILE_APPEND_DATA, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_TRUE(writer);
  DWORD written = 0;
  return !WriteFile(writer.get(), "x", 1, &written, nullptr) || written != 1;
}

}  // namespace

// A burst holds the writers' lock for a turn of 64 of its lines at most: then
// another writer gets its turn, while the burst goes on.
TEST_F(TraceFile, ABurstLetsOtherWritersInAfterATurnOfLines) {
  LogBurst burst;
  for (int i = 0; i < 63; ++i) LogMessage("row %d", i);
  EXPECT_TRUE(LockedByOther(path_, 0xFFFFFFF0, 0x0000000F));
  LogMessage("row 63");
  EXPECT_FALSE(LockedByOther(path_, 0xFFFFFFF0, 0x0000000F));
  LogMessage("row 64");
  EXPECT_EQ(OwnTexts().size(), 65u);
}

// A process that holds a lock on the log (a stuck writer of the append byte, or
// one that locks the whole file) must not make a writer wait: the writer below
// is waited for without a limit, so a hang shows as the test's time-out.
TEST_F(TraceFile, ALockHeldOnTheLogKeepsNoWriterWaiting) {
  struct {
    const char* what;
    const char* range;
    DWORD probeLow, probeHigh;
    bool allLines;  // false: lines are lost where the system refuses writes into a locked range
    const char* mode;
  } cases[] = {
      {"append byte held", "append", 0xFFFFFFF0, 0x0000000F, true, ""},
      {"whole file held", "all", 0, 0, false, ""},
      {"append byte held, a burst", "append", 0xFFFFFFF0, 0x0000000F, true, " burst"},
      {"whole file held, a burst", "all", 0, 0, false, " burst"},
  };
  const bool refused = AppendsIntoALockedRangeAreRefused();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFileBytes(path_, "old line\r\n"));
    Child locker;
    ASSERT_TRUE(locker.Start(Quote(BinPath("base_loglocker.exe")) + " " + Quote(path_) + " " + c.range));
    for (int i = 0; i < 500 && !LockedByOther(path_, c.probeLow, c.probeHigh); ++i) Sleep(10);
    ASSERT_TRUE(LockedByOther(path_, c.probeLow, c.probeHigh));

    ProcessResult r = RunProcess(Quote(BinPath("base_logwriter.exe")) + " blocked 20" + c.mode,
                                 RunOptions{"", "", INFINITE});
    locker.Kill();
    // The next case, and the next test, start once the killed locker's lock
    // is gone.
    for (int i = 0; i < 1000 && LockedByOther(path_, c.probeLow, c.probeHigh); ++i) Sleep(10);
    ASSERT_FALSE(LockedByOther(path_, c.probeLow, c.probeHigh));
    EXPECT_EQ(r.exitCode, 0u);

    size_t written = 0;
    for (const std::string& line : SplitLines(Content())) {
      if (line == "old line") continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, kPrefix)) << testing::PrintToString(line);
      EXPECT_EQ(line.substr(m.length(0)), "\tblocked " + std::to_string(written));
      ++written;
    }
    EXPECT_EQ(written, c.allLines || !refused ? 20u : 0u);
  }
}

namespace {

// A disk that fills up: the next writes stop after the given numbers of bytes
// (each with ERROR_DISK_FULL), then writes succeed again.
std::vector<DWORD> g_room;

BOOL WINAPI FillingDiskWrite(HANDLE file, LPCVOID bytes, DWORD size, LPDWORD written,
                             LPOVERLAPPED overlapped) {
  if (g_room.empty()) return WriteFile(file, bytes, size, written, overlapped);
  DWORD room = g_room.front();
  g_room.erase(g_room.begin());
  *written = 0;
  if (room > 0 && !WriteFile(file, bytes, room < size ? room : size, written, overlapped))
    return FALSE;
  if (room >= size) return TRUE;
  SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

}  // namespace

// A line cut by a full disk is ended with CR LF (at once, or before the next
// line when the disk is still full), so that no line runs into the next one.
TEST_F(TraceFile, ALineCutByAFullDiskRunsIntoNoOther) {
  struct {
    const char* what;
    std::vector<DWORD> room;  // of the writes after the first line's
    size_t cutSize;           // of the first line as written, 0: not written
    bool secondKept;          // false: the disk was still full for it
    bool endedByOther;        // another process ends the cut line first
  } cases[] = {
      {"cut, line end fits", {60}, 60, true, false},
      {"cut, disk stays full for the line end", {60, 0}, 60, true, false},
      {"cut, disk full until the second line", {60, 0, 0}, 60, false, false},
      {"cut, another process ends it", {60, 0}, 60, true, true},
      {"nothing written", {0}, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileA(path_.c_str());
    LogText("first");  // the file's end has been looked at: it ends with a line
    const std::string line = "cut " + std::string(40, 'c');
    g_room = c.room;
    g_logWriteFile = FillingDiskWrite;
    LogText(line);
    if (c.endedByOther) {
      std::string bytes = Content();
      ASSERT_TRUE(WriteFileBytes(path_, bytes + "\r\n"));
    }
    LogText("second");
    LogText("third");
    g_logWriteFile = WriteFile;
    g_room.clear();

    std::vector<std::string> lines = SplitLines(Content());
    std::vector<std::string> texts;
    for (const std::string& l : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(l, m, kPrefix)) << testing::PrintToString(l);
      // a line holds one prefix: nothing ran into it
      EXPECT_EQ(l.find(" p:", m.length(0)), std::string::npos) << testing::PrintToString(l);
      texts.push_back(l.substr(m.length(0)));
    }
    ASSERT_FALSE(lines.empty());
    const size_t prefix = lines.front().size() - 5;
    std::vector<std::string> expected = {"first"};
    if (c.cutSize) expected.push_back(line.substr(0, c.cutSize - prefix));
    if (c.secondKept) expected.push_back("second");
    expected.push_back("third");
    EXPECT_EQ(texts, expected);
  }
}

// A line that another process left cut (its disk was full) is ended before
// this process's first line.
TEST_F(TraceFile, ACutLineLeftByAnotherProcessIsEndedFirst) {
  ASSERT_TRUE(WriteFileBytes(path_, "old line\r\n2026/01/01 00:00:00.000 p:0001 t:0001 cu"));
  ProcessResult r = RunProcess(Quote(BinPath("base_logwriter.exe")) + " next 2");
  EXPECT_EQ(r.exitCode, 0u);
  std::vector<std::string> lines = SplitLines(Content());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "2026/01/01 00:00:00.000 p:0001 t:0001 cu");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[2], m, kPrefix)) << lines[2];
  EXPECT_EQ(lines[2].substr(m.length(0)), "\tnext 0");
}

namespace {

// The writes that reach the file: the lines each holds and its size.
struct Write {
  size_t lines, bytes;
};
std::vector<Write> g_writes;

BOOL WINAPI CountingWrite(HANDLE file, LPCVOID bytes, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  const char* b = static_cast<const char*>(bytes);
  g_writes.push_back({static_cast<size_t>(std::count(b, b + size, '\n')), size});
  return WriteFile(file, bytes, size, written, overlapped);
}

// The texts (after the prefix) of the lines of this process, of all its threads.
std::vector<std::string> ProcessTexts(const std::string& bytes) {
  char ids[32];
  snprintf(ids, sizeof(ids), " p:%04lu ", GetCurrentProcessId());
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(bytes)) {
    std::smatch m;
    if (std::regex_search(line, m, kPrefix) && line.find(ids) == 23) out.push_back(line.substr(m.length(0)));
  }
  return out;
}

// The lines "\t<tag> <n>" of the file, in its order.
std::vector<std::string> TaggedTexts(const std::string& bytes, const std::string& tag) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(bytes)) {
    std::smatch m;
    if (!std::regex_search(line, m, kPrefix)) continue;
    std::string text = line.substr(m.length(0));
    if (text.rfind("\t" + tag + " ", 0) == 0) out.push_back(text);
  }
  return out;
}

std::vector<std::string> Numbered(const std::string& tag, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("\t" + tag + " " + std::to_string(i));
  return out;
}

}  // namespace

// Each line of a burst reaches the file with a write of its own before the
// writer returns, short or long, the first or a later one.
TEST_F(TraceFile, ABurstWritesEachLineBeforeTheWriterReturns) {
  struct {
    const char* what;
    int lines;
    size_t padding;  // characters after "row NN "
  } cases[] = {
      {"short lines", 40, 8},
      {"long lines", 20, 900},
      {"a single line", 1, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileA(path_.c_str());
    std::vector<std::string> expected;
    g_writes.clear();
    g_logWriteFile = CountingWrite;
    {
      LogBurst burst;
      for (int i = 0; i < c.lines; ++i) {
        char head[16];
        snprintf(head, sizeof(head), "row %02d ", i);
        const std::string text = head + std::string(c.padding, 'x');
        LogMessage("%s", text.c_str());
        expected.push_back("\t" + text);
        ASSERT_EQ(g_writes.size(), expected.size()) << "row " << i;
        EXPECT_EQ(g_writes.back().lines, 1u) << "row " << i;
        EXPECT_EQ(OwnTexts(), expected) << "row " << i;
      }
    }
    g_logWriteFile = WriteFile;
    EXPECT_EQ(OwnTexts(), expected);
  }
}

// A write in a burst that the disk cuts short leaves the lines before it
// whole; the cut line is ended with CR LF, now or before the next line (or
// lost when none of it was written), and the lines after it follow, each on a
// line of its own.
TEST_F(TraceFile, ACutWriteInABurstRunsIntoNoOtherLine) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  const DWORD prefix = static_cast<DWORD>(FormatLogPrefix(now, GetCurrentProcessId(), GetCurrentThreadId()).size());
  const DWORD kCutInside = prefix + 4;  // the cut line keeps "\trow"
  // Rows 0 to 9 in one burst, then a line outside it; the disk's room is
  // given from the cut row's write on.
  struct {
    const char* what;
    int cutRow;
    std::vector<DWORD> room;  // of the cut row's write and the writes after it
    bool cutKept;             // false: none of the cut row was written
    std::vector<int> lostRows;
  } cases[] = {
      {"cut inside a line, its end fits", 3, {kCutInside}, true, {}},
      {"nothing of the line written", 3, {0}, false, {3}},
      {"cut, disk full for the line end once", 3, {kCutInside, 0}, true, {}},
      {"cut, disk full until the next line", 3, {kCutInside, 0, 0}, true, {4}},
      {"cut in the burst's last line, ended before the next line", 9, {kCutInside, 0}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileA(path_.c_str());
    g_logWriteFile = FillingDiskWrite;
    {
      LogBurst burst;
      for (int i = 0; i < 10; ++i) {
        if (i == c.cutRow) g_room = c.room;
        LogMessage("row %02d", i);
      }
    }
    LogText("after");
    g_logWriteFile = WriteFile;
    g_room.clear();

    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
      if (std::find(c.lostRows.begin(), c.lostRows.end(), i) != c.lostRows.end()) continue;
      char text[16];
      snprintf(text, sizeof(text), "\trow %02d", i);
      expected.push_back(i == c.cutRow && c.cutKept ? "\trow" : text);
    }
    expected.push_back("after");
    std::vector<std::string> texts;
    for (const std::string& l : SplitLines(Content())) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(l, m, kPrefix)) << testing::PrintToString(l);
      // a line holds one prefix: nothing ran into it
      EXPECT_EQ(l.find(" p:", m.length(0)), std::string::npos) << testing::PrintToString(l);
      texts.push_back(l.substr(m.length(0)));
    }
    EXPECT_EQ(texts, expected);
  }
}

// A line that another thread of the process writes outside a burst, while
// the burst holds the writers' lock, comes after the burst's lines without
// waiting for that lock: a wait would run out and leave the process writing
// without the lock from then on, while the burst's later turns still take it.
TEST_F(TraceFile, ALineOutsideTheBurstTakesTheLockInItsTurn) {
  std::vector<std::string> texts;
  {
    LogBurst burst;
    for (int i = 0; i < 5; ++i) LogMessage("row %d", i);
    std::thread([] { LogMessage("other thread"); }).join();
    texts = ProcessTexts(Content());
    for (int i = 5; i < 70; ++i) LogMessage("row %d", i);  // into the burst's next turn
    EXPECT_TRUE(LockedByOther(path_, 0xFFFFFFF0, 0x0000000F));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"\trow 0", "\trow 1", "\trow 2", "\trow 3", "\trow 4",
                                             "\tother thread"}));
  texts = ProcessTexts(Content());
  ASSERT_EQ(texts.size(), 71u);
  EXPECT_EQ(texts.back(), "\trow 69");
}

// A process that ends with exit() inside a burst, or is killed inside it once
// it has logged its lines, loses none of them.
TEST_F(TraceFile, AProcessEndingInsideABurstLosesNoLine) {
  struct {
    const char* what;
    const char* mode;
    bool killed;
  } cases[] = {
      {"exit() inside the burst", "burst-exit", false},
      {"killed inside the burst", "burst-hang", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileA(path_.c_str());
    // The writer sets the event once its last line is logged.
    const std::string logged = "pw-logwriter-logged-" + std::to_string(GetCurrentProcessId());
    unique_handle event(CreateEventA(nullptr, TRUE, FALSE, logged.c_str()));
    ASSERT_TRUE(event);
    Child writer;
    ASSERT_TRUE(writer.Start(Quote(BinPath("base_logwriter.exe")) + " child 20 " + c.mode + " " + logged));
    if (c.killed) {
      ASSERT_EQ(WaitForSingleObject(event.get(), 60000), WAIT_OBJECT_0);
      writer.Kill();
    }
    ProcessResult r = writer.Wait(60000);
    EXPECT_FALSE(r.timedOut);
    if (!c.killed) {
      EXPECT_EQ(r.exitCode, 0u);
    }
    EXPECT_EQ(TaggedTexts(Content(), "child"), Numbered("child", 20));
  }
}
