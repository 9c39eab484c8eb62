/*
 * Tests the process queries, the clock, number, text, code page and version helpers and the handle
 * wrappers against real child processes, files, registry keys and the trace file. Two things are
 * shared between tests: the table of query functions, which the parameterised fixture swaps and
 * puts back, and the trace file, which is read from a size noted beforehand. Process tests start a
 * helper program, query it by id and end it. The rest mostly loop over tables of cases, filling
 * each output with a marker first, so that a result left unwritten shows up as clearly as a wrong
 * one.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/handles.h"
#include "clock.h"
#include "hex_texts.h"
#include "paths.h"
#include "process.h"
#include "wine_version.h"
#include "base/tracelog.h"
#include "base/utils.h"

using namespace testsupport;

namespace {

// The path is quoted so that a space in the folder name does not split the command line. Callers
// pass 20000 when the child must outlive the queries and 0 when it should exit at once.
std::string Sleeper(int ms) { return Quote(BinPath("base_sleeper.exe")) + " " + std::to_string(ms); }

// The messages (the text after the TAB) that process `pid` appended to the
// trace file after `offset`.
std::vector<std::string> TraceMessagesOf(DWORD pid, size_t offset) {
  std::vector<std::string> messages;
  std::string bytes;
  // An unreadable trace file yields an empty list, which then fails the caller's comparison with
  // the expected line.
  if (!ReadFileBytes(GetLogFilePath(), &bytes)) return messages;
  char tag[32];
  // The id is padded to at least four digits, so 52 becomes " p:0052 t:" and longer ids print in
  // full. The text on both sides keeps id 1234 from matching a line of process 12345.
  snprintf(tag, sizeof(tag), " p:%04lu t:", pid);
  // The start is clamped to the file's size, so a file that has become shorter than `offset` gives
  // no messages. After an unterminated last line `pos` lies beyond the end, and the loop condition
  // stops it before `substr` could throw.
  for (size_t pos = offset < bytes.size() ? offset : bytes.size(); pos < bytes.size();) {
    size_t end = bytes.find("\r\n", pos);
    // A last line without its line ending still counts and runs to the end of the file.
    if (end == std::string::npos) end = bytes.size();
    const std::string line = bytes.substr(pos, end - pos);
    pos = end + 2;
    const size_t tab = line.find('\t');
    // Only the first TAB splits the line; further ones stay part of the message.
    if (line.find(tag) != std::string::npos && tab != std::string::npos) messages.push_back(line.substr(tab + 1));
  }
  return messages;
}

// A file that cannot be read counts as size 0, so everything in a file created later lies after
// the offset.
size_t TraceFileSize() {
  std::string bytes;
  return ReadFileBytes(GetLogFilePath(), &bytes) ? bytes.size() : 0;
}

// Folds A to Z and leaves other bytes alone. It does not call ToLower, so the expected paths do
// not depend on a function that is itself tested below.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// ---- processes -------------------------------------------------------------

// The parent and module queries the way this system answers them, and the way
// of a system without their calls (the snapshots of XP).
class ProcessQueries : public ::testing::TestWithParam<const char*> {
 protected:
  // The current table must be saved before it is replaced, because ProcessQuerySlots() gives
  // access to the one table the queries use. The parameter is turned into a std::string since
  // comparing two `const char*` would compare addresses.
  void SetUp() override {
    saved_ = ProcessQuerySlots();
    if (std::string(GetParam()) == "Snapshots") ProcessQuerySlots() = ProcessQueryFunctions{};
  }
  // googletest runs this even when an ASSERT has left the test body early, so an emptied table
  // does not reach the tests that follow.
  void TearDown() override { ProcessQuerySlots() = saved_; }
  ProcessQueryFunctions saved_{};
};

// Each TEST_P of the fixture runs once per value. The value also becomes the end of the test's
// name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ways, ProcessQueries, ::testing::Values("SystemCalls", "Snapshots"),
                         [](const auto& info) { return std::string(info.param); });

// The SystemCalls runs leave the table as they find it, so they would not exercise the direct
// calls if an entry were null here.
TEST(ProcessQuerySlots, ThisSystemHasBothCalls) {
  EXPECT_NE(ProcessQuerySlots().ntQueryInformationProcess, nullptr);
  EXPECT_NE(ProcessQuerySlots().queryFullProcessImageName, nullptr);
}

TEST_P(ProcessQueries, ParentOfAStartedChildIsThisProcess) {
  Child child;
  ASSERT_TRUE(child.Start(Sleeper(20000)));
  // A marker that the query has to overwrite with the real parent id.
  DWORD parent = 12345;
  EXPECT_TRUE(GetParentProcessId(child.Pid(), parent));
  EXPECT_EQ(parent, GetCurrentProcessId());
  child.Kill();
}

TEST_P(ProcessQueries, ModulePathOfAStartedChildIsItsExecutableInLowerCase) {
  Child child;
  ASSERT_TRUE(child.Start(Sleeper(20000)));
  std::string path;
  // The module list is filled once the child has started running.
  for (int i = 0; i < 50 && !GetProcessModulePath(child.Pid(), path); ++i) Sleep(100);
  // The loop gives up after 50 tries of 100 ms, about five seconds. A path never obtained is still
  // empty then and fails here, so the loop needs no check of its own.
  EXPECT_EQ(path, Lower(BinPath("base_sleeper.exe")));
  child.Kill();

  // No retry is needed for this process, whose own modules are long loaded.
  std::string own;
  ASSERT_TRUE(GetProcessModulePath(GetCurrentProcessId(), own));
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  EXPECT_EQ(own, Lower(self));
}

TEST(ProcessCreationTime, OfAStartedChildIsWhenItStarted) {
  SYSTEMTIME before, after;
  // Read before the start, as the second reading is taken after it, so that the creation time must
  // fall between the two.
  GetSystemTime(&before);
  Child child;
  ASSERT_TRUE(child.Start(Sleeper(20000)));
  GetSystemTime(&after);
  int32_t date = -1, time = -1;
  ASSERT_TRUE(GetProcessCreationTime(child.Pid(), date, time));
  child.Kill();

  // The kernel's creation time lies between the two clock readings (with a
  // little slack for clock granularity), in UTC.
  SYSTEMTIME slo = ShiftSystemTime(before, -500), shi = ShiftSystemTime(after, 500);
  // The time has at most nine digits (235959999), so multiplying the date by 10^9 puts both in one
  // number that sorts by time: 20071231 and 235959999 give 20071231235959999. This needs 64 bits.
  int64_t key = static_cast<int64_t>(date) * 1000000000 + time;
  int64_t keyLo = static_cast<int64_t>(EncodeDate(slo)) * 1000000000 + EncodeTimeMs(slo);
  int64_t keyHi = static_cast<int64_t>(EncodeDate(shi)) * 1000000000 + EncodeTimeMs(shi);
  EXPECT_GE(key, keyLo);
  EXPECT_LE(key, keyHi);
}

// The instance under an id is the id with its creation time while it runs;
// once it has exited there is none, and what the caller held stays.
TEST(ProcessCreationTime, LiveIdentityIsTheRunningInstance) {
  Child child;
  ASSERT_TRUE(child.Start(Sleeper(20000)));
  int32_t date = 0, time = 0;
  ASSERT_TRUE(GetProcessCreationTime(child.Pid(), date, time));
  // Start values unlike any real result, so the comparison shows that the id, date and time were
  // all written.
  ProcessIdentity live{1, 2, 3};
  EXPECT_TRUE(GetLiveIdentity(child.Pid(), live));
  EXPECT_EQ(live, (ProcessIdentity{child.Pid(), date, time}));

  child.Kill();
  // Waiting on the handle makes the exit certain before the next query. The handle stays open, so
  // the identity must be refused although the process object still exists.
  ASSERT_EQ(WaitForSingleObject(child.Handle(), 60000), WAIT_OBJECT_0);
  ProcessIdentity held{1, 2, 3};
  EXPECT_FALSE(GetLiveIdentity(child.Pid(), held));
  EXPECT_EQ(held, (ProcessIdentity{1, 2, 3}));
}

TEST_P(ProcessQueries, AProcessThatHasExited) {
  Child child;
  ASSERT_TRUE(child.Start(Sleeper(0)));
  // The id is copied because `child` is replaced below, and the queries need the id of a process
  // nobody holds any more.
  DWORD pid = child.Pid();
  child.Wait();
  child = Child();  // closes the last handle: the process is gone
  // Wine frees the object of a dead process about half a second after its last
  // handle is closed; wait for that so the pid no longer opens.
  for (int i = 0; i < 100; ++i) {
    // A failed open ends the wait, which lasts at most 100 rounds of 50 ms. If it runs out, the
    // checks below must hold all the same, since an exited process counts as gone even while its
    // object remains.
    unique_handle h(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
    if (!h) break;
    Sleep(50);
  }

  // The three queries report a missing process differently: the module path fails and leaves its
  // output alone, the creation time fails and zeroes both outputs, and the parent query succeeds
  // with parent 0.
  std::string path = "unchanged";
  EXPECT_FALSE(GetProcessModulePath(pid, path));
  EXPECT_EQ(path, "unchanged");

  int32_t date = 5, time = 5;
  EXPECT_FALSE(GetProcessCreationTime(pid, date, time));
  EXPECT_EQ(date, 0);
  EXPECT_EQ(time, 0);

  DWORD parent = 99;
  EXPECT_TRUE(GetParentProcessId(pid, parent));
  EXPECT_EQ(parent, 0u);
}

// A handle that is still open keeps an exited process's object, whose queries
// still answer: the process counts as gone all the same (a session handler that
// has exited would otherwise keep every later controller out).
TEST_P(ProcessQueries, AnExitedProcessStillHeldOpenIsGone) {
  Child child;
  ASSERT_TRUE(child.Start(Sleeper(0)));
  // Waits on the handle itself and keeps `child` alive, so the process object is still there when
  // the queries run.
  ASSERT_EQ(WaitForSingleObject(child.Handle(), 60000), WAIT_OBJECT_0);

  std::string path = "unchanged";
  EXPECT_FALSE(GetProcessModulePath(child.Pid(), path));
  EXPECT_EQ(path, "unchanged");
  int32_t date = 5, time = 5;
  EXPECT_FALSE(GetProcessCreationTime(child.Pid(), date, time));
  EXPECT_EQ(date, 0);
  EXPECT_EQ(time, 0);
  DWORD parent = 99;
  EXPECT_TRUE(GetParentProcessId(child.Pid(), parent));
  EXPECT_EQ(parent, 0u);
}

// Id 0 is what GetParentProcessId gives for a process that is gone: it has no
// module path of its own (a module snapshot of id 0 would be this process's).
TEST_P(ProcessQueries, IdZeroHasNoModulePathOrCreationTime) {
  std::string path = "unchanged";
  EXPECT_FALSE(GetProcessModulePath(0, path));
  EXPECT_EQ(path, "unchanged");
  int32_t date = 5, time = 5;
  EXPECT_FALSE(GetProcessCreationTime(0, date, time));
  EXPECT_EQ(date, 0);
  EXPECT_EQ(time, 0);
}

// Wine has the image-name query whatever Windows version it plays; a process
// told it runs on 5.x takes the module snapshot all the same, as on XP, and
// traces which way it takes and why.
TEST(ProcessQueryWay, FollowsTheVersionTheSystemReports) {
  // The rows sit on both sides of the switch: 5.2 is the highest version here that takes the
  // snapshot, 6.0 the lowest that takes the image name.
  const struct {
    const char* wine;
    const char* line;
    bool imageName;
  } cases[] = {
      {"winxp", "process queries: module snapshot, system 5.1", false},
      {"win2003", "process queries: module snapshot, system 5.2", false},
      {"vista", "process queries: image name, system 6.0", true},
      {"win7", "process queries: image name, system 6.1", true},
  };
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wine);
    // Set before the probe starts, so that the new process already finds it when it asks for its
    // version.
    WineVersionFor version("base_query_probe.exe", c.wine);
    ASSERT_TRUE(version.Set());
    // Noted before the probe starts. Together with the id it picks out this run's lines, even if
    // an earlier process had the same id.
    const size_t offset = TraceFileSize();
    Child probe;
    ASSERT_TRUE(probe.Start(Quote(BinPath("base_query_probe.exe"))));
    const DWORD pid = probe.Pid();
    ProcessResult r = probe.Wait();
    ASSERT_EQ(r.exitCode, 0u) << r.output;
    // The searches below expect a bare "\n" after each value, so the carriage returns have to go
    // first.
    std::erase(r.output, '\r');
    // The module path of another process (this test), by the way chosen.
    EXPECT_NE(r.output.find("path=" + Lower(self) + "\n"), std::string::npos) << r.output;
    // Both sides are true when the image-name call was made. For "winxp" the output holds "image
    // name calls=0", the left side is false and equals the false in the row.
    EXPECT_EQ(r.output.find("image name calls=0\n") == std::string::npos, c.imageName) << r.output;
    // One line, at the first use.
    EXPECT_EQ(TraceMessagesOf(pid, offset), std::vector<std::string>{c.line});
  }
}

// ---- clock -----------------------------------------------------------------

TEST(Clock, EncodesDateAndTime) {
  // The last millisecond of a year gives the largest value in each time field: date 20071231 and
  // time 235959999, or 235959 once the milliseconds are dropped.
  SYSTEMTIME st = MakeSystemTime(2007, 12, 31, 23, 59, 59, 999);
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  int32_t date = 0, time = 0;
  ASSERT_TRUE(FileTimeToDateTimeMs(ft, date, time));
  EXPECT_EQ(date, 20071231);
  EXPECT_EQ(time, 235959999);
  EXPECT_EQ(EncodeTime(st), 235959);

  // Single-digit fields keep their leading zero: 14:05:09.250 becomes 140509250, and March the 03
  // in 20080317.
  st = MakeSystemTime(2008, 3, 17, 14, 5, 9, 250);
  EXPECT_EQ(EncodeDate(st), 20080317);
  EXPECT_EQ(EncodeTime(st), 140509);
  EXPECT_EQ(EncodeTimeMs(st), 140509250);
  // The later moment has the smaller time, 0 against 235959, so the key must let the date decide
  // first.
  EXPECT_LT(DateTimeKey(20071231, 235959), DateTimeKey(20080101, 0));

  // Windows refuses a FILETIME whose top bit is set, and the helper has to pass that failure on.
  FILETIME bad{0xFFFFFFFFu, 0xFFFFFFFFu};
  EXPECT_FALSE(FileTimeToDateTimeMs(bad, date, time));
}

TEST(Clock, SystemDateTimeReadsTheUtcClock) {
  SYSTEMTIME before, after;
  GetSystemTime(&before);
  int32_t date = 0, time = 0;
  GetSystemDateTime(date, time);
  GetSystemTime(&after);
  // Between two readings of the UTC clock taken around it, to the second (a
  // change of date between them included).
  EXPECT_GE(DateTimeKey(date, time), DateTimeKey(EncodeDate(before), EncodeTime(before))) << date << " " << time;
  EXPECT_LE(DateTimeKey(date, time), DateTimeKey(EncodeDate(after), EncodeTime(after))) << date << " " << time;
  // The time is in the form HHMMSS, so the last two digits are seconds and the two before them
  // minutes: 140509 gives 9 and 5.
  EXPECT_LT(time % 100, 60);
  EXPECT_LT(time / 100 % 100, 60);
}

// ---- numbers ---------------------------------------------------------------

TEST(Numbers, IntToString) {
  // INT_MIN is the edge case: its positive counterpart does not fit in an int, so converting by
  // negating first would overflow.
  EXPECT_EQ(IntToString(0), "0");
  EXPECT_EQ(IntToString(-42), "-42");
  EXPECT_EQ(IntToString(INT_MAX), "2147483647");
  EXPECT_EQ(IntToString(INT_MIN), "-2147483648");
}

TEST(Numbers, StringToInt) {
  // Leading blanks and one sign are accepted, and reading stops at the first character that is no
  // digit, so "12abc" gives 12. Without any digit the call fails.
  struct {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {{"42", true, 42},   {" 42", true, 42},  {"-7", true, -7}, {"+7", true, 7},
               {"12abc", true, 12}, {"x12", false, 0}, {"", false, 0},  {"  ", false, 0},
               {"-", false, 0}};
  for (const auto& c : cases) {
    // Failure has to replace this 99 with 0, so a caller that ignores the result does not keep an
    // old number.
    int32_t v = 99;
    EXPECT_EQ(StringToInt(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(Numbers, HexStringToInt) {
  for (const HexText& c : kHexTexts) {
    // The marker must give way to the row's value for refused texts as well as accepted ones.
    uint32_t v = 99;
    EXPECT_EQ(HexStringToInt(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

// ---- text ------------------------------------------------------------------

TEST(Text, CaseFoldsAsciiLettersOnly) {
  // The bytes C4 and E4 are a capital and small letter in code page 1252, yet stay as they are.
  // '[', '@', '{' and '`' are the direct neighbours of the ASCII letter ranges and catch a bound
  // that is off by one.
  EXPECT_EQ(ToLower("AbC-\xC4\xE4Z[@"), "abc-\xC4\xE4z[@");
  EXPECT_EQ(ToUpper("aBc-\xC4\xE4z{`"), "ABC-\xC4\xE4Z{`");
  EXPECT_TRUE(StartsWithNoCase("FindNextHotFixToInstall", "findnext"));
  // A text shorter than the prefix does not match, while an empty prefix matches any text here,
  // even an empty one.
  EXPECT_FALSE(StartsWithNoCase("Find", "FindNext"));
  EXPECT_TRUE(StartsWithNoCase("Find", ""));
  EXPECT_TRUE(StartsWithNoCase("", ""));
  EXPECT_FALSE(StartsWithNoCase("\xC4x", "\xE4"));
}

TEST(Text, EqualsNoCaseFoldsAsciiLettersOnly) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"%Module_Path%", "%MODULE_PATH%", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"[", "{", false},   // '[' and '{' lie 32 apart but are no letters
      {"@", "`", false},
      {"\xC4", "\xE4", false},  // letters of the code page, not of ASCII
      {"\xC4x", "\xC4X", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Swapped arguments must give the same answer, which also tests each length difference from
    // both sides.
    EXPECT_EQ(EqualsNoCase(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
  // The length is given because a plain literal would end at the NUL. Three bytes against two are
  // unequal, so the comparison must not stop at the NUL either.
  EXPECT_FALSE(EqualsNoCase(std::string("ab\0", 3), "ab"));
}

TEST(Text, Trim) {
  EXPECT_EQ(Trim("  ", " "), "");
  EXPECT_EQ(Trim("  a b  ", " "), "a b");
  EXPECT_EQ(Trim(" \tx\t ", " \t"), "x");
  // The second argument is a set of characters to strip from both ends; an empty set strips
  // nothing. Characters of the set inside the text stay, as in "xaxbx".
  EXPECT_EQ(Trim(" x ", ""), " x ");
  EXPECT_EQ(Trim("", " "), "");
  EXPECT_EQ(Trim("xaxbx", "x"), "axb");
}

TEST(Text, SplitStringInOrderAndSorted) {
  struct {
    const char* text;
    const char* seps;
    const char* trim;
    // When true, line breaks are removed. The fourth piece of the first text, "\r\nHF0", then
    // becomes "HF0"; when false it keeps the break, because the trim set holds only a blank.
    bool crlf;
    // When false, the result is sorted and duplicates are dropped, so HF0, HF1, HF0 shrinks to two
    // entries. Pieces that are empty after trimming are dropped in either mode.
    bool keepOrder;
    std::vector<std::string> expected;
  } cases[] = {
      {"HF0 , HF1,,\r\nHF0", ",", " ", true, true, {"HF0", "HF1", "HF0"}},
      {"HF0 , HF1,,\r\nHF0", ",", " ", true, false, {"HF0", "HF1"}},
      {"HF0 , HF1,,\r\nHF0", ",", " ", false, true, {"HF0", "HF1", "\r\nHF0"}},
      {"b;a,c;a", ",;", "", false, false, {"a", "b", "c"}},
      {"b;a,c;a", ",;", "", false, true, {"b", "a", "c", "a"}},
      {"B,a,b", ",", "", false, false, {"B", "a", "b"}},  // byte-wise, case-sensitive
      {"", ",", " ", true, true, {}},
      {" , ,", ",", " ", false, true, {}},
      {"one", ",", "", false, true, {"one"}},
      {"a,b", "", "", false, true, {"a,b"}},
  };
  for (const auto& c : cases) {
    // The old entry must vanish even when the text yields no pieces.
    std::vector<std::string> out = {"stale"};
    EXPECT_TRUE(SplitString(c.text, c.seps, c.trim, c.crlf, c.keepOrder, out));
    EXPECT_EQ(out, c.expected) << c.text << " keepOrder=" << c.keepOrder;
  }
}

TEST(Text, JoinStrings) {
  EXPECT_EQ(JoinStrings({"A", "B", "C"}, ",", " "), "A, B, C");
  EXPECT_EQ(JoinStrings({}, ",", " "), "");
  EXPECT_EQ(JoinStrings({"A"}, ",", " "), "A");
  // Of the two semicolons passed, one is written between the elements.
  EXPECT_EQ(JoinStrings({"A", "B"}, ";;", ""), "A;B");
  // An empty first element leaves the text empty, so no separator follows it.
  EXPECT_EQ(JoinStrings({"", "B", "C"}, ",", " "), "B, C");
}

TEST(Text, PathExistsForFilesAndFolders) {
  EXPECT_TRUE(PathExists(BinPath("base_sleeper.exe")));
  EXPECT_TRUE(PathExists(BinDir()));
  EXPECT_FALSE(PathExists(BinPath("no-such-file.exe")));
  EXPECT_FALSE(PathExists("Z:\\no\\such\\folder"));
}

TEST(Text, UnquoteAndBackslash) {
  // What follows the closing quote is dropped, here two blanks. A missing closing quote is
  // tolerated, and text without quotes comes back whole.
  EXPECT_EQ(Unquote("\"C:\\Program Files\\x\"  "), "C:\\Program Files\\x");
  EXPECT_EQ(Unquote("\"C:\\x"), "C:\\x");
  EXPECT_EQ(Unquote("C:\\x"), "C:\\x");
  // The cut runs from the first quote to the last one, so a quote in between survives.
  EXPECT_EQ(Unquote("a\"b\"c\"d"), "b\"c");
  EXPECT_EQ(Unquote("\"\""), "");
  // An empty path becomes the current folder; a lone backslash would mean the root of the drive.
  EXPECT_EQ(AddTrailingBackslash(""), ".\\");
  EXPECT_EQ(AddTrailingBackslash("c:\\temp"), "c:\\temp\\");
  EXPECT_EQ(AddTrailingBackslash("c:\\temp\\"), "c:\\temp\\");
}

TEST(Text, GetFileName) {
  // Name, extension and folder may each have 255 characters. The extension's dot counts, so "."
  // with 254 letters just fits, and so does the folder's closing backslash but not the drive: 254
  // letters and the backslash make 255.
  const std::string n255(255, 'n'), n256(256, 'n');
  const struct {
    const char* what;
    std::string path;
    bool ok;
    std::string name;
  } cases[] = {
      {"full path", "C:\\mf\\HF1\\hotfix.ini", true, "hotfix.ini"},
      {"name only", "a.jar", true, "a.jar"},
      {"folder only", "C:\\dir\\", true, ""},
      {"forward slashes", "C:/mf/kroagent.exe", true, "kroagent.exe"},
      {"drive and name", "C:kroagent.exe", true, "kroagent.exe"},
      {"dot in a folder only", "C:\\v1.2\\kroagent", true, "kroagent"},
      {"several dots", "C:\\x\\a.b.c", true, "a.b.c"},
      {"name of 255", "C:\\dir\\" + n255, true, n255},
      {"name of 256", "C:\\dir\\" + n256 + ".txt", false, ""},
      {"extension of 255", "C:\\dir\\a." + std::string(254, 'e'), true, "a." + std::string(254, 'e')},
      {"extension of 256", "C:\\dir\\a." + std::string(255, 'e'), false, ""},
      {"folder of 255", "C:" + std::string(254, 'd') + "\\a.exe", true, "a.exe"},
      {"folder of 256", "C:" + std::string(255, 'd') + "\\a.exe", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A path that is too long must leave an empty name, not this text or a shortened one.
    std::string name = "stale";
    EXPECT_EQ(GetFileName(c.path, name), c.ok);
    EXPECT_EQ(name, c.name);
  }
}

TEST(Text, ReadIniString) {
  ScratchDir dir("ini");
  std::string ini = dir.File("hotfix.ini");
  // 8189 characters is the longest value accepted; one more is refused with an empty result and
  // not cut short.
  std::string longValue(8189, 'v'), tooLong(8190, 'w');
  ASSERT_TRUE(WriteFileBytes(ini, "[HotFix]\r\nId=HF1\r\nEmpty=\r\nLong=" + longValue +
                                      "\r\nTooLong=" + tooLong + "\r\n"));
  // Keys match whatever their case. A key with an empty value gives the same answer as a key that
  // is missing, so callers cannot tell them apart.
  struct {
    const char* key;
    bool ok;
    std::string value;
  } cases[] = {{"Id", true, "HF1"},
               {"id", true, "HF1"},
               {"Empty", false, ""},
               {"Missing", false, ""},
               {"Long", true, longValue},
               {"TooLong", false, ""}};
  for (const auto& c : cases) {
    std::string v = "stale";
    EXPECT_EQ(ReadIniString(ini, "HotFix", c.key, v), c.ok) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
  std::string v = "stale";
  EXPECT_FALSE(ReadIniString(dir.File("none.ini"), "HotFix", "Id", v));
  EXPECT_EQ(v, "");
}

// ---- code pages ------------------------------------------------------------

TEST(CodePages, ConvertThroughUtf16) {
  // The ANSI code page here is 1252, which lacks CJK characters.
  const struct {
    const char* name;
    UINT codePage;
    // In the UTF-8 row the six bytes hold characters of one, two and three bytes, which become
    // three UTF-16 units. The row with a NUL gives its lengths explicitly, as both constructors
    // would otherwise stop there.
    std::string text;
    std::wstring wide;
  } cases[] = {
      {"UTF-8", CP_UTF8, "a\xC3\xA9\xE4\xB8\xAD", L"a\u00E9\u4E2D"},
      {"ANSI", CP_ACP, "a\xE9", L"a\u00E9"},
      {"NUL kept", CP_UTF8, std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
      {"empty", CP_UTF8, "", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty row needs care in the helper: the Windows conversion call reports an error for
    // zero length, yet the result here must be success and an emptied output.
    std::wstring wide = L"old";
    EXPECT_TRUE(MultiByteToWide(c.codePage, c.text, wide));
    EXPECT_EQ(wide, c.wide);
    std::string text = "old";
    EXPECT_TRUE(WideToMultiByte(c.codePage, c.wide, text));
    EXPECT_EQ(text, c.text);
  }
  std::string ansi;
  // A character the code page lacks is replaced and the call still succeeds, so success does not
  // promise that the text can be converted back.
  EXPECT_TRUE(WideToMultiByte(CP_ACP, L"\u4E2D!", ansi));
  EXPECT_EQ(ansi, "?!");  // the code page's default character
}

TEST(CodePages, AnUnknownCodePageFailsWithAnEmptyResult) {
  // The old text must be cleared on failure, in both directions.
  std::wstring wide = L"old";
  EXPECT_FALSE(MultiByteToWide(12345, "abc", wide));
  EXPECT_EQ(wide, L"");
  std::string text = "old";
  EXPECT_FALSE(WideToMultiByte(12345, L"abc", text));
  EXPECT_EQ(text, "");
}

// ---- versions --------------------------------------------------------------

namespace {
// Levels not given are -1, which is how a version marks a missing part: V(8, 3) has neither build
// nor revision.
VersionNumber V(int a, int b = -1, int c = -1, int d = -1) { return {a, b, c, d}; }
}  // namespace

TEST(Versions, ParseVersion) {
  struct {
    const char* text;
    bool ok;
    VersionNumber v;
  } cases[] = {
      {"8.3.120.0", true, V(8, 3, 120, 0)},    {" 8.3.120 ", true, V(8, 3, 120)},
      {"8.3", true, V(8, 3)},                  {"8", true, V(8)},
      {"8.3.120.0 beta", true, V(8, 3, 120, 0)}, {"8.3.120.0.7", true, V(8, 3, 120, 0)},
      {"8.-1", true, V(8, -1)},                {"8.x.1", true, V(8)},
      {"", false, V(77, 77, 77, 77)},          {"ver8", false, V(77, 77, 77, 77)},
      {"   ", false, V(77, 77, 77, 77)},
  };
  for (const auto& c : cases) {
    // A text with no leading number leaves all four levels at 77. A successful parse overwrites
    // all of them, setting those it did not reach to -1: "8.x.1" stops at the x and gives 8 alone,
    // and a fifth number is ignored.
    VersionNumber v = V(77, 77, 77, 77);
    EXPECT_EQ(ParseVersion(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v.major, c.v.major) << c.text;
    EXPECT_EQ(v.minor, c.v.minor) << c.text;
    EXPECT_EQ(v.build, c.v.build) << c.text;
    EXPECT_EQ(v.revision, c.v.revision) << c.text;
  }
}

TEST(Versions, IsVersionGreater) {
  struct {
    VersionNumber a, b;
    bool greater;
  } cases[] = {
      {V(8, 3), V(8, 2, 5), true},                 // minor decides first
      {V(8, 3), V(8, 3, 1), false},                // build reached, 8.3 has none
      {V(8, 3, 120, 0), V(8, 3, 120, 0), false},   // equal
      {V(8, 3, 121), V(8, 3, 120, 5), true},
      {V(8, 3), V(8, 3, 120, 0), false},
      {V(8, 4), V(8, 3, 120, 0), true},
      {V(8, 3, 120, 0), V(8, 4), false},
      {V(8, 3, 120, 1), V(8, 3, 120, 0), true},
      {V(9), V(8, 9, 9, 9), true},
      {V(8), V(8), false},                         // minor missing on both
      {V(8, -5, 1, 1), V(7, 0, 0, 0), true},       // decided before the negative level
      {V(8, -5, 1, 1), V(8, 0, 0, 0), false},
      {V(-1), V(1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsVersionGreater(c.a, c.b), c.greater)
        << c.a.major << "." << c.a.minor << "." << c.a.build << "." << c.a.revision << " vs "
        << c.b.major << "." << c.b.minor << "." << c.b.build << "." << c.b.revision;
  }
}

// ---- handles ---------------------------------------------------------------

TEST(Handles, CloseWhatTheyOwn) {
  // The raw value is kept beside its owner so that the system can be asked about the handle after
  // the owner is gone.
  HANDLE raw = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    unique_handle h(raw);
    EXPECT_TRUE(h);
    // After the move `h` is empty and only `moved` closes the handle, so it is not closed twice at
    // the end of the block. The query below shows that moving did not close it.
    unique_handle moved(std::move(h));
    EXPECT_FALSE(h);
    EXPECT_EQ(moved.get(), raw);
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(raw, &flags));
  }
  DWORD flags = 0;
  // No handle is opened between the end of the block and this check; a new one could receive the
  // same value and make a closed handle look open.
  EXPECT_FALSE(GetHandleInformation(raw, &flags));  // closed by the destructor

  // CreateFileA reports failure as INVALID_HANDLE_VALUE and not as null, so this wrapper has to
  // treat that value as empty.
  unique_hfile none(CreateFileA("Z:\\no\\such\\file", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr));
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), INVALID_HANDLE_VALUE);

  unique_hkey key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, key.put()), ERROR_SUCCESS);
  EXPECT_TRUE(key);
  // release() hands the key over without closing it, so the caller must close it. The successful
  // RegCloseKey shows that it was still open.
  HKEY released = key.release();
  EXPECT_FALSE(key);
  EXPECT_EQ(RegCloseKey(released), ERROR_SUCCESS);

  unique_hmodule module(LoadLibraryA("version.dll"));
  EXPECT_TRUE(module);
  // reset() gives the module up before the end of the scope and leaves the wrapper empty.
  module.reset();
  EXPECT_FALSE(module);
}
