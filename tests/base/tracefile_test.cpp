// Trace log pieces that need no machine-wide file: the prefix, the path rule and
// the size housekeeping on a file of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "clock.h"
#include "paths.h"
#include "base/tracelog.h"

using namespace testsupport;

TEST(TracePrefix, Format) {
  SYSTEMTIME t = MakeSystemTime(2008, 3, 5, 7, 8, 9, 10);
  struct {
    DWORD pid, tid;
    const char* expected;
  } cases[] = {
      {420, 1234, "2008/03/05 07:08:09.010 p:0420 t:1234 "},
      {5, 7, "2008/03/05 07:08:09.010 p:0005 t:0007 "},
      {12345, 65536, "2008/03/05 07:08:09.010 p:12345 t:65536 "},
      {0, 0, "2008/03/05 07:08:09.010 p:0000 t:0000 "},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogPrefix(t, c.pid, c.tid), c.expected);

  t.wYear = 12;
  t.wMonth = 12;
  t.wDay = 31;
  t.wHour = 23;
  t.wMinute = 59;
  t.wSecond = 59;
  t.wMilliseconds = 999;
  EXPECT_EQ(FormatLogPrefix(t, 1, 1), "0012/12/31 23:59:59.999 p:0001 t:0001 ");
}

TEST(TracePath, FromTheWindowsFolder) {
  struct {
    const char* folder;
    const char* path;
  } cases[] = {
      {"C:\\WINDOWS", "C:\\WINDOWS\\patchwarden.log"},
      {"C:\\WINDOWS\\", "C:\\WINDOWS\\patchwarden.log"},
      {"c:\\temp", "c:\\temp\\patchwarden.log"},
      {"\"C:\\Win Dows\"", "C:\\Win Dows\\patchwarden.log"},
      {"\"C:\\Win", "C:\\Win\\patchwarden.log"},
      {"\"\"", ".\\patchwarden.log"},
      {"", ".\\patchwarden.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogFilePathForFolder(c.folder), c.path) << c.folder;
}

namespace {

// A file of `size` bytes of 'a' whose bytes at the given offsets from the start
// of its last 10 MiB are line feeds, and whose bytes otherwise number in order.
std::string MakeLog(size_t size, std::initializer_list<size_t> tailLineFeeds) {
  std::string bytes(size, 'a');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
  size_t tail = size > kLogKeepSize ? size - kLogKeepSize : 0;
  for (size_t lf : tailLineFeeds) bytes[tail + lf] = '\n';
  return bytes;
}

}  // namespace

TEST(TraceTrim, KeepsTheLastTenMebibytesFromALineStart) {
  ScratchDir dir("trim");
  std::string path = dir.File("patchwarden.log");
  const size_t kThreshold = 20971520;
  ASSERT_EQ(kLogTrimThreshold, kThreshold);
  ASSERT_EQ(kLogKeepSize, 10485760u);

  struct {
    const char* what;
    size_t size;
    std::initializer_list<size_t> lineFeeds;  // from the start of the last 10 MiB
    bool trimmed;
    size_t kept;  // bytes kept from the file's end
  } cases[] = {
      {"exactly 20 MiB", kThreshold, {0, 100}, false, kThreshold},
      {"20 MiB + 1, line feed first", kThreshold + 1, {0, 100}, true, 10485759},
      {"line feed at 100", kThreshold + 1, {100, 5000}, true, 10485759 - 100},
      {"no line feed", kThreshold + 1, {}, true, 10485760},
      {"line feed last", kThreshold + 1, {10485759}, true, 0},
      {"30 MiB", 3 * 10485760, {7}, true, 10485759 - 7},
      {"small", 100, {}, false, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = MakeLog(c.size, c.lineFeeds);
    ASSERT_TRUE(WriteFileBytes(path, bytes));
    EXPECT_EQ(TrimLogFile(path), c.trimmed);
    std::string after;
    ASSERT_TRUE(ReadFileBytes(path, &after));
    ASSERT_EQ(after.size(), c.kept);
    EXPECT_TRUE(after == bytes.substr(bytes.size() - c.kept));
  }
}

TEST(TraceTrim, MissingFileIsCreatedEmpty) {
  ScratchDir dir("trim");
  std::string path = dir.File("new.log");
  EXPECT_FALSE(TrimLogFile(path));
  std::string after = "x";
  ASSERT_TRUE(ReadFileBytes(path, &after));
  EXPECT_EQ(after, "");
}
