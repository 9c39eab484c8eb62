// The description file: its hotfix list, version, id and debug level, and
// where the handler finds the file.
#include "description/config_xml_handler.h"

#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "paths.h"
#include "process.h"
#include "test_files.h"

using desctest::Description;
using desctest::Entry;
using desctest::FileText;
using testsupport::ScratchDir;
using testsupport::WriteFileBytes;

namespace {

// How many handles are open to a kernel object: each taker of a description's
// lock opens its own just before it waits for the lock.
ULONG OpenHandles(HANDLE object) {
  using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  PUBLIC_OBJECT_BASIC_INFORMATION info{};
  if (!query || query(object, ObjectBasicInformation, &info, sizeof(info), nullptr) != 0) return 0;
  return info.HandleCount;
}

// Waits (ten seconds at most) until `count` handles are open to the object.
bool WaitForOpenHandles(HANDLE object, ULONG count) {
  for (int i = 0; i < 10000; ++i) {
    if (OpenHandles(object) >= count) return true;
    Sleep(1);
  }
  return false;
}

// Drives ConfigXmlHandler against real files: a test writes the bytes of a description with Make,
// calls the handler on that path, and compares the records it returns or the raw text left on
// disk. Reading is checked first (the content list, the fields, the cases that fail), then reading
// while other threads hold, abandon or replace the file, then writing and appending, and last how
// a path leads to a file. The fixture shares no more than its scratch folder. Make writes
// config.xml unless told otherwise, so a second call in one test replaces the description of the
// first.
class HandlerTest : public ::testing::Test {
 protected:
  // The check is EXPECT_TRUE because the ASSERT macros return without a value and so cannot stand
  // in a function that returns one. After a failed write the path still comes back and the test
  // goes on.
  std::string Make(const std::string& bytes, const std::string& name = "config.xml") {
    std::string path = dir_.File(name);
    EXPECT_TRUE(WriteFileBytes(path, bytes));
    return path;
  }
  // Keeps the order of the list, so comparing the result checks the sorting as well as which
  // entries were read.
  static std::vector<uint32_t> Indexes(const HotFixList& list) {
    std::vector<uint32_t> out;
    for (const HotFixRecord& r : list) out.push_back(r.Index);
    return out;
  }
  // GoogleTest builds a new fixture object for each test, so tests do not share this member.
  ScratchDir dir_{"handler"};
};

// HF0 carries Index 1 and HF1 carries Index 0, so name order and Index order differ. For "HF0,
// HF1, HF2" the order of the names would give 1, 0, 2, while the expected result is 0, 1, 2.
TEST_F(HandlerTest, ContentListIsSplitTrimmedAndDeduplicated) {
  const std::string entries = Entry("HF0", "1") + Entry("HF1", "0") + Entry("HF2", "2");
  struct Case {
    std::string content;
    std::vector<uint32_t> indexes;  // ordered by Index, not by name
  } cases[] = {
      {" HF1 ,HF0,, HF1\r\n", {0, 1}},
      {"HF1,HF1,HF1", {0}},
      {"\r\n HF2 , HF0 \r\n", {1, 2}},
      {",,,", {}},
      {"", {}},
      {"HF0, HF1, HF2", {0, 1, 2}},
  };
  // Blank parts and repeats vanish: " HF1 ,HF0,, HF1" splits into HF1, HF0, an empty part and HF1
  // again, which leaves two entries. A list of nothing but commas is a successful read of no
  // entries, not an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::string path = Make(Description(c.content, entries));
    HotFixList list;
    EXPECT_TRUE(ConfigXmlHandler::ReadHotFixList(path, list));
    EXPECT_EQ(Indexes(list), c.indexes);
  }
  // no content element at all
  HotFixList list{HotFixRecord{}};
  // The list goes in holding one record, so finding it empty afterwards shows that the read
  // replaces what the caller passed and does not add to it.
  EXPECT_TRUE(ConfigXmlHandler::ReadHotFixList(Make("<setup>\r\n</setup>"), list));
  EXPECT_TRUE(list.empty());
}

TEST_F(HandlerTest, EntriesAreReadWithAllTheirFields) {
  std::string path = Make(Description("HF3", Entry("HF3", "7", "KB-7", "1", "%MODULE_PATH%\\x.jar")));
  HotFixList list;
  ASSERT_TRUE(ConfigXmlHandler::ReadHotFixList(path, list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Index, 7u);
  EXPECT_EQ(list[0].Id, "KB-7");
  EXPECT_EQ(list[0].Hash, "h7");
  EXPECT_EQ(list[0].OID, "1.3.6.1.4.1.7193.1");
  EXPECT_EQ(list[0].VerMin, "8.0");
  EXPECT_EQ(list[0].VerMax, "8.9");
  EXPECT_EQ(list[0].Reboot, 1);
  // The reference is expanded while reading, so the expected path is built with the same expansion
  // and holds in whatever folder the test program lies.
  EXPECT_EQ(list[0].FilePath, ExpandPathMacro("%MODULE_PATH%") + "\\x.jar");
}

// A listed name selects the first element of that name among the root's
// children; one with "/" in it is a path below the root.
TEST_F(HandlerTest, EachListedNameFindsItsElementAsAPathWould) {
  struct Case {
    const char* what;
    std::string content, entries;
    std::vector<uint32_t> indexes;  // empty: the read fails
  } cases[] = {
      {"the first of two same-named elements", "HF1", Entry("HF1", "4") + Entry("HF1", "5"), {4}},
      {"an element inside another is not a child", "HF1", "<group>" + Entry("HF1", "4") + "</group>", {}},
      {"a name with a slash is a path", "group/HF1, HF0", Entry("HF0", "1") + "<group>" + Entry("HF1", "4") + "</group>",
       {1, 4}},
      {"an element after a comment and text", "HF2", "<!-- x -->text" + Entry("HF2", "2"), {2}},
      {"the first of two same-named fields", "HF1", "<HF1><Index>4</Index>" + Entry("HF1", "9").substr(5), {4}},
  };
  // In the last case substr(5) cuts the five characters "<HF1>" off a complete entry, and the new
  // start tag puts Index 4 before its Index 9. One element then has two Index fields, and the
  // first counts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HotFixList list;
    // An empty expected list doubles as the mark for failure: the nested HF1 is listed but is no
    // child of the root, so the read must return false and leave no records.
    EXPECT_EQ(ConfigXmlHandler::ReadHotFixList(Make(Description(c.content, c.entries)), list), !c.indexes.empty());
    EXPECT_EQ(Indexes(list), c.indexes);
  }
}

TEST_F(HandlerTest, BadEntriesFailTheWholeRead) {
  const std::string good = Entry("HF0", "0");
  auto without = [](std::string entry, const std::string& field) {
    size_t start = entry.find("<" + field + ">");
    size_t end = entry.find("</" + field + ">") + field.size() + 5;
    return entry.erase(start, end - start);
  };
  auto replaced = [](std::string entry, const std::string& field, const std::string& value) {
    size_t start = entry.find("<" + field + ">") + field.size() + 2;
    size_t end = entry.find("</" + field + ">");
    return entry.replace(start, end - start, value);
  };
  struct Case {
    const char* what;
    std::string entries;
  } cases[] = {
      {"duplicate Index", good + replaced(Entry("HF1", "1"), "Index", "0")},
      {"listed entry missing", good},
      {"Index missing", good + without(Entry("HF1", "1"), "Index")},
      {"Index not a number", good + replaced(Entry("HF1", "1"), "Index", "x1")},
      // beyond what "%d" holds, not read as 2147483647 or -2147483648
      {"Index above 2147483647", good + replaced(Entry("HF1", "1"), "Index", "2147483648")},
      {"Index far above 2147483647", good + replaced(Entry("HF1", "1"), "Index", "99999999999999999999")},
      {"Index below -2147483648", good + replaced(Entry("HF1", "1"), "Index", "-2147483649")},
      {"Reboot above 2147483647", good + replaced(Entry("HF1", "1"), "Reboot", "4294967297")},
      {"Id missing", good + without(Entry("HF1", "1"), "Id")},
      {"Id empty", good + replaced(Entry("HF1", "1"), "Id", "")},
      {"Hash missing", good + without(Entry("HF1", "1"), "Hash")},
      {"Reboot missing", good + without(Entry("HF1", "1"), "Reboot")},
      {"Reboot not a number", good + replaced(Entry("HF1", "1"), "Reboot", "yes")},
      {"FilePath missing", good + without(Entry("HF1", "1"), "FilePath")},
      {"FilePath empty", good + replaced(Entry("HF1", "1"), "FilePath", "")},
      // 20 references of 64 KiB: longer than an expansion may grow
      {"OID expanded beyond the bound",
       good + replaced(Entry("HF1", "1"), "OID", "%BIG%%BIG%%BIG%%BIG%%BIG%%BIG%%BIG%%BIG%%BIG%%BIG%"
                                                 "%BIG%%BIG%%BIG%%BIG%%BIG%%BIG%%BIG%%BIG%%BIG%%BIG%") +
           "<config><variables><BIG>" + std::string(64 * 1024, 'b') + "</BIG></variables></config>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Make(Description("HF0, HF1", c.entries));
    HotFixList list{HotFixRecord{}};
    EXPECT_FALSE(ConfigXmlHandler::ReadHotFixList(path, list));
    EXPECT_TRUE(list.empty());
  }
  // OID, VerMin and VerMax may be missing or empty
  std::string path = Make(Description("HF0, HF1", good + without(without(replaced(Entry("HF1", "1"), "OID", ""),
                                                                         "VerMin"), "VerMax")));
  HotFixList list;
  ASSERT_TRUE(ConfigXmlHandler::ReadHotFixList(path, list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].OID, "");
  EXPECT_EQ(list[1].VerMin, "");
  // " 12abc" reads as 12, "-1" as 4294967295, and the ends of the range as they stand
  path = Make(Description("HF0, HF1, HF2, HF3",
                          replaced(good, "Index", " 12abc") + replaced(Entry("HF1", "1"), "Index", "-1") +
                              replaced(Entry("HF2", "2"), "Index", "2147483647") +
                              replaced(Entry("HF3", "3"), "Index", "\t-2147483648")));
  ASSERT_TRUE(ConfigXmlHandler::ReadHotFixList(path, list));
  EXPECT_EQ(Indexes(list), (std::vector<uint32_t>{12, 2147483647u, 2147483648u, 4294967295u}));
}

// The list is read under one hold of the lock from one load of the file: a
// holder that dies after the read's open cannot empty the list (an abandoned
// wait for the content list read as no content), and a holder that dies while
// the open waits only makes the open try again.
TEST_F(HandlerTest, ALockAbandonedAroundTheReadNeverGivesAnEmptyList) {
  struct Case {
    const char* what;
    bool holderFirst;  // the dying holder takes the lock before the read waits for it
  } cases[] = {{"after the open", false}, {"while the open waits", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Make(Description("HF0, HF1", Entry("HF0", "0") + Entry("HF1", "1")));
    std::optional<FileLock> hold;
    hold.emplace(path);
    ASSERT_TRUE(hold->Held());
    unique_handle lock = CSyncMarkupSTL::CreateLockMutex(path);  // counts the lock's takers
    ASSERT_TRUE(lock);
    const ULONG before = OpenHandles(lock.get());
    ASSERT_GE(before, 2u);
    // takes the lock when its turn comes and ends without releasing it
    auto dyingHolder = [&path] {
      unique_handle mutex = CSyncMarkupSTL::CreateLockMutex(path);
      if (mutex) WaitForSingleObject(mutex.get(), 20000);
    };
    std::atomic<int> result{-1};
    HotFixList list;
    auto read = [&] { result = ConfigXmlHandler::ReadHotFixList(path, list) ? 1 : 0; };
    std::thread first(c.holderFirst ? std::function<void()>(dyingHolder) : std::function<void()>(read));
    EXPECT_TRUE(WaitForOpenHandles(lock.get(), before + 1));  // queued first for the lock
    std::thread second(c.holderFirst ? std::function<void()>(read) : std::function<void()>(dyingHolder));
    EXPECT_TRUE(WaitForOpenHandles(lock.get(), before + 2));
    hold.reset();
    first.join();
    second.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(Indexes(list), (std::vector<uint32_t>{0, 1}));
  }
}

// A packer rewriting the entries between two versions: every list read holds
// records of one version only.
TEST_F(HandlerTest, ListIsReadFromOneVersionOfTheFile) {
  // The versions have the same names and indexes and differ in the Id alone, A or B, so the Id of
  // a record tells which version it came from.
  std::string versions[2];
  for (int v = 0; v < 2; ++v) {
    std::string id = v ? "B" : "A", entries;
    for (int i = 0; i < 4; ++i) entries += Entry("HF" + std::to_string(i), std::to_string(i), id);
    versions[v] = Description("HF0, HF1, HF2, HF3", entries);
  }
  std::string path = Make(versions[0]);
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  // The file starts as version A and k starts at 1, so the first write brings B and the following
  // ones alternate. The lock lives for one turn of the loop, which gives the reader a chance
  // between two writes.
  std::thread packer([&] {
    for (int k = 1; !stop; ++k) {
      FileLock lock(path);
      if (lock.Held() && WriteFileReplacing(path, versions[k % 2])) ++writes;
    }
  });
  int mixed = 0, failed = 0;
  // Failures are counted here and checked after the join: an ASSERT that returned from this loop
  // would destroy a running std::thread, which ends the whole program.
  for (int round = 0; round < 40; ++round) {
    HotFixList list;
    if (!ConfigXmlHandler::ReadHotFixList(path, list) || list.size() != 4) {
      ++failed;
      continue;
    }
    // Counts the records that differ from the first: a list of A, A, B, B would add 2.
    for (const HotFixRecord& r : list) mixed += r.Id != list[0].Id;
  }
  stop = true;
  packer.join();
  // Without a single successful write the other two checks would pass while proving nothing.
  EXPECT_GT(writes.load(), 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(mixed, 0);
}

// A value that cannot be read is no value: false, not an empty text.
TEST_F(HandlerTest, AFailedReadIsAFailure) {
  std::string value;
  for (int i = 0; i < 20; ++i) value += "%BIG%";  // 20 references of 64 KiB
  std::string path = Make("<setup><v>" + value + "</v><config><variables><BIG>" + std::string(64 * 1024, 'b') +
                          "</BIG></variables></config></setup>");
  ConfigXmlHandler handler(path);
  ASSERT_TRUE(handler.HasDocument());
  std::string text = "stale";
  // The result tells two empty texts apart: a value that expands too far gives false, an element
  // that is not there gives true. In both cases the old text is cleared.
  EXPECT_FALSE(handler.GetValue("/setup/v", text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(handler.GetValue("/setup/missing", text));
  EXPECT_EQ(text, "");
}

TEST_F(HandlerTest, WrittenListReadsBackUnchanged) {
  std::string path = Make("<setup/>");
  // The values are chosen for what could get lost on the way: markup characters in Id and Hash, a
  // blank before VerMin and after VerMax, empty fields, and a percent sign in a path.
  HotFixList written(2);
  written[0] = {0, "KB<1>", "a&b", "1.3.6.1.4.1.7193.1", " 8.0", "8.9 ", 0, "C:\\50%\\a.jar"};
  written[1] = {1, "KB2", "hash2", "", "", "", 1, "C:\\b&c.jar"};
  ASSERT_TRUE(ConfigXmlHandler::WriteHotFixList(path, written));
  std::string text = FileText(path);
  EXPECT_NE(text.find("<content>HF0, HF1</content>"), std::string::npos) << text;
  EXPECT_NE(text.find("<HF0>\r\n<Index>0</Index>\r\n<Id>KB&lt;1&gt;</Id>\r\n<Hash>a&amp;b</Hash>"), std::string::npos);
  EXPECT_NE(text.find("<HF1>\r\n<Index>1</Index>"), std::string::npos);
  // Percent signs start references when the file is read, so a literal one is stored doubled and
  // comes back single.
  EXPECT_NE(text.find("<FilePath>C:\\50%%\\a.jar</FilePath>"), std::string::npos);
  HotFixList read;
  ASSERT_TRUE(ConfigXmlHandler::ReadHotFixList(path, read));
  ASSERT_EQ(read.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read[i].Index, written[i].Index);
    EXPECT_EQ(read[i].Id, written[i].Id);
    EXPECT_EQ(read[i].Hash, written[i].Hash);
    EXPECT_EQ(read[i].OID, written[i].OID);
    EXPECT_EQ(read[i].VerMin, written[i].VerMin);
    EXPECT_EQ(read[i].VerMax, written[i].VerMax);
    EXPECT_EQ(read[i].Reboot, written[i].Reboot);
    EXPECT_EQ(read[i].FilePath, written[i].FilePath);
  }
  // a shorter list unlists the rest; its elements stay
  ASSERT_TRUE(ConfigXmlHandler::WriteHotFixList(path, HotFixList(written.begin() + 1, written.end())));
  ASSERT_TRUE(ConfigXmlHandler::ReadHotFixList(path, read));
  // The record with Index 0 is gone from the list although its element is still in the file: being
  // named in content is what makes an entry count.
  EXPECT_EQ(Indexes(read), (std::vector<uint32_t>{1}));
  EXPECT_NE(FileText(path).find("<HF0>"), std::string::npos);
}

TEST_F(HandlerTest, FailedEntryWriteUnlistsEveryEntry) {
  // HF1's Id has a child element, so the second entry cannot be written
  std::string path = Make(Description("HF0", Entry("HF0", "0") + "<HF1><Id><x/></Id></HF1>\r\n"));
  HotFixList list(2);
  list[0] = {0, "A", "h", "", "", "", 0, "C:\\a.jar"};
  list[1] = {1, "B", "h", "", "", "", 0, "C:\\b.jar"};
  // The first record could be written, yet the failure of the second leaves content empty. A
  // reader then finds no entries instead of a list that is half new.
  EXPECT_FALSE(ConfigXmlHandler::WriteHotFixList(path, list));
  EXPECT_NE(FileText(path).find("<content></content>"), std::string::npos);
}

TEST_F(HandlerTest, AppendedEntryIsListedAfterTheListedNames) {
  const std::string entries = Entry("HF0", "0") + Entry("HF2", "2", "B", "0", "%BASE%\\b.jar");
  HotFixRecord record{5, "KB5", "h5", "", "", "", 1, "C:\\5.jar"};
  std::string path = Make(Description(" HF2 , HF0,, HF2\r\n", entries));
  ASSERT_TRUE(ConfigXmlHandler::AppendHotFix(path, record));
  std::string text = FileText(path);
  // Rewriting content tidies it but keeps its order: the blanks, the empty part and the second HF2
  // go, HF2 stays before HF0, and the new name comes last. It is made from the record's Index, 5.
  EXPECT_NE(text.find("<content>HF2, HF0, HF5</content>"), std::string::npos) << text;
  EXPECT_NE(text.find(entries), std::string::npos) << text;  // the listed entries untouched
  EXPECT_NE(text.find("<HF5>\r\n<Index>5</Index>\r\n<Id>KB5</Id>"), std::string::npos) << text;
  HotFixList list;
  ASSERT_TRUE(ConfigXmlHandler::ReadHotFixList(path, list));
  // Reading sorts by Index, so HF0 comes first here although content names HF2 first.
  EXPECT_EQ(Indexes(list), (std::vector<uint32_t>{0, 2, 5}));

  // the name is taken by a listed, hand-made entry: nothing is written
  const std::string taken = Description("HF5", Entry("HF5", "1"));
  path = Make(taken);
  EXPECT_FALSE(ConfigXmlHandler::AppendHotFix(path, record));
  EXPECT_EQ(FileText(path), taken);
}

// An Index that "%d" would read as 2147483647 makes the entry a bad one, so
// that the next Add does not number its entry past it; an Add past the
// largest Index that is written as a positive number is refused.
TEST_F(HandlerTest, AnIndexBeyond32BitsIsABadEntryAndNoneIsWrittenNegative) {
  desctest::TraceLines trace;
  const std::string beyond = Description("HF0", Entry("HF0", "2147483648"));
  std::string path = Make(beyond);
  HotFixList list;
  EXPECT_FALSE(ConfigXmlHandler::ReadHotFixList(path, list));
  EXPECT_TRUE(trace.Has("bad hotfix entry HF0: its Index 2147483648 is out of the range of 32-bit numbers"));

  const std::string largest = Description("HF2147483647", Entry("HF2147483647", "2147483647"));
  path = Make(largest);
  ASSERT_TRUE(ConfigXmlHandler::ReadHotFixList(path, list));
  HotFixRecord record{2147483648u, "KB", "h", "", "", "", 0, "C:\\a.jar"};
  EXPECT_FALSE(ConfigXmlHandler::AppendHotFix(path, record));
  EXPECT_EQ(FileText(path), largest);
  EXPECT_TRUE(trace.Has("cannot add a hotfix entry with the Index 2147483648: above 2147483647"));
}

// Add and Config print what they print, and the trace log says why.
TEST_F(HandlerTest, CreatorModesOnABadDescriptionSayWhyInTheTraceLog) {
  const std::string helper = testsupport::Quote(testsupport::BinPath("description_helper.exe"));
  const std::string jar = Make("jar", "a.jar");
  const std::string ini = Make("[General]\r\nID=KB\r\n[Product]\r\nProductOID=1.2\r\nVerMin=1.0\r\nVerMax=2.0\r\n", "hotfix.ini");
  struct Case {
    const char* what;
    std::string bytes;
    std::string mode;
    std::string output;
    std::string line;  // "" for the reason below; the path follows "cannot read "
  } cases[] = {
      {"two roots, Add", "<setup/><setup/>", "Add", "cannot read hotfix configuration from config.xml\n",
       ": a second root element at byte 8"},
      {"two roots, Config", "<setup/><setup/>", "Config", "cannot write config version to config.xml\n",
       ": a second root element at byte 8"},
      {"a bad entry, Add", Description("HF0", Entry("HF0", "0", "")), "Add",
       "cannot read hotfix configuration from config.xml\n", "bad hotfix entry HF0: its Id is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Make(c.bytes);
    desctest::TraceLines trace;
    const std::string arguments = c.mode == "Add" ? " Add /ConfigXml:" + testsupport::Quote(path) + " /Jar:" +
                                                        testsupport::Quote(jar) + " /HotFixIni:" +
                                                        testsupport::Quote(ini) + " /Hash:1"
                                                  : " Config /ConfigXml:" + testsupport::Quote(path) + " /Hash:1";
    testsupport::Child child;
    ASSERT_TRUE(child.Start(helper + arguments));
    const DWORD pid = child.Pid();
    auto result = child.Wait(30000);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 1u);
    std::string output;
    for (char ch : result.output) {
      if (ch != '\r') output += ch;
    }
    EXPECT_EQ(output, c.output);
    const std::string line = c.line.starts_with(": ") ? "cannot read " + path + c.line : c.line;
    EXPECT_TRUE(trace.Has(line, pid)) << line;
    EXPECT_EQ(FileText(path), c.bytes);
  }
}

TEST_F(HandlerTest, VersionIdAndDebugLevel) {
  std::string path = Make("<setup>\r\n<hotfix>\r\n<Version></Version>\r\n</hotfix>\r\n</setup>\r\n");
  std::string text = "stale";
  // Version is there but empty and Id is absent. Both count as not readable, and the stale text is
  // cleared.
  EXPECT_FALSE(ConfigXmlHandler::ReadConfigVersion(text, path));
  EXPECT_EQ(text, "");
  text = "stale";
  EXPECT_FALSE(ConfigXmlHandler::ReadConfigId(text, path));
  EXPECT_EQ(text, "");
  ASSERT_TRUE(ConfigXmlHandler::WriteConfigVersion("8.3.120", path));
  ASSERT_TRUE(ConfigXmlHandler::WriteConfigId("abc123", path));
  ASSERT_TRUE(ConfigXmlHandler::WriteDebugLevel(path, -5));
  EXPECT_TRUE(ConfigXmlHandler::ReadConfigVersion(text, path));
  EXPECT_EQ(text, "8.3.120");
  EXPECT_TRUE(ConfigXmlHandler::ReadConfigId(text, path));
  EXPECT_EQ(text, "abc123");
  ConfigXmlHandler handler(path);
  ASSERT_TRUE(handler.HasDocument());
  EXPECT_TRUE(handler.GetValue("/setup/hotfix/DebugLevel", text));
  EXPECT_EQ(text, "-5");
  // Comparing the whole file shows that the empty Version was filled in place and that Id and
  // DebugLevel were added after it, one to a line.
  EXPECT_EQ(FileText(path), "<setup>\r\n<hotfix>\r\n<Version>8.3.120</Version>\r\n<Id>abc123</Id>\r\n"
                            "<DebugLevel>-5</DebugLevel>\r\n</hotfix>\r\n</setup>\r\n");
}

TEST_F(HandlerTest, WithoutAFileEveryOperationFails) {
  // The handler falls back to a hotfix.xml in the folder of the running program, so with such a
  // file the missing path would lead to a description after all.
  if (GetFileAttributesA(testsupport::BinPath("hotfix.xml").c_str()) != INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "a hotfix.xml beside the test program would serve as the description";
  const std::string missing = dir_.File("missing.xml");
  ConfigXmlHandler handler(missing);
  EXPECT_FALSE(handler.HasDocument());
  EXPECT_EQ(handler.Path(), "");  // and no hotfix.xml beside the test
  std::string text;
  EXPECT_FALSE(handler.GetValue("/setup/hotfix/Version", text));
  EXPECT_FALSE(handler.SetValue("/setup/hotfix/Version", "1"));
  HotFixList list{HotFixRecord{}};
  EXPECT_FALSE(ConfigXmlHandler::ReadHotFixList(missing, list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(ConfigXmlHandler::WriteHotFixList(missing, HotFixList(1)));
  EXPECT_FALSE(ConfigXmlHandler::AppendHotFix(missing, HotFixRecord{}));
  EXPECT_FALSE(ConfigXmlHandler::ReadConfigVersion(text, missing));
  EXPECT_FALSE(ConfigXmlHandler::WriteConfigVersion("1", missing));
  EXPECT_FALSE(ConfigXmlHandler::WriteConfigId("1", missing));
  EXPECT_FALSE(ConfigXmlHandler::WriteDebugLevel(missing, 1));
  // None of the failed writes above may have created the file.
  EXPECT_EQ(GetFileAttributesA(missing.c_str()), INVALID_FILE_ATTRIBUTES);
  // a file that is there but cannot be opened
  std::string bad = Make("not xml", "bad.xml");
  ConfigXmlHandler badHandler(bad);
  EXPECT_FALSE(badHandler.HasDocument());
  // Path tells two failures apart: it is empty when no file was found, and names the file when one
  // was found but could not be loaded.
  EXPECT_EQ(badHandler.Path(), bad);
}

TEST_F(HandlerTest, QuotedPathIsUsedWithoutQuotes) {
  std::string path = Make("<setup><hotfix><Version>2.0</Version></hotfix></setup>", "with blank.xml");
  std::string version;
  EXPECT_TRUE(ConfigXmlHandler::ReadConfigVersion(version, "\"" + path + "\""));
  EXPECT_EQ(version, "2.0");
  // Blanks after the closing quote are dropped along with the quotes.
  EXPECT_EQ(ConfigXmlHandler::LocateDescription("\"" + path + "\"  "), path);
}

TEST_F(HandlerTest, MissingPathFallsBackToHotfixXmlBesideTheExecutable) {
  // a copy of the helper program in a folder of its own, with hotfix.xml beside it
  std::string helper = dir_.File("helper.exe");
  // The fallback looks beside the running executable, so it takes a separate process started from
  // a folder the test controls.
  ASSERT_TRUE(CopyFileA(testsupport::BinPath("description_helper.exe").c_str(), helper.c_str(), FALSE));
  Make("<setup><hotfix><Version>beside</Version></hotfix></setup>", "hotfix.xml");
  Make("<setup><hotfix><Version>given</Version></hotfix></setup>", "given.xml");
  struct Case {
    std::string path;
    std::string version;
  } cases[] = {
      {dir_.File("missing.xml"), "beside"},
      {"", "beside"},
      {dir_.File("given.xml"), "given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The path is quoted so that the empty one still arrives as an argument. The second file holds
    // "given", which shows that an existing path wins over the fallback.
    auto result =
        testsupport::RunProcess(testsupport::Quote(helper) + " --get \"" + c.path + "\" /setup/hotfix/Version");
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(result.output, c.version);
  }
}

}  // namespace
