// Reading and writing description values by path: layout, escaping, the two
// encodings, refused writes, the lock, and bad files.
#include "description/install_config.h"

#include <aclapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "paths.h"
#include "process.h"
#include "test_files.h"

using desctest::FileText;
using desctest::Utf16Bytes;
using testsupport::ScratchDir;
using testsupport::WriteFileBytes;

namespace {

// Builds the plain spelling used in a lock's name when the folder cannot be opened. The cast to
// unsigned char is needed because tolower is undefined for negative values.
std::string ToLowerSlashes(std::string path) {
  for (char& c : path) c = c == '\\' ? '/' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return path;
}

// Gives each test a scratch folder of its own and the means to fill and list it.
class InstallConfigTest : public ::testing::Test {
 protected:
  // A second call with the same name overwrites the file, which the loops over cases rely on.
  // EXPECT is used because gtest's ASSERT macros need a function that returns void.
  std::string Make(const std::string& bytes, const std::string& name = "config.xml") {
    std::string path = dir_.File(name);
    EXPECT_TRUE(WriteFileBytes(path, bytes));
    return path;
  }
  // Names of the files in the scratch folder.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    WIN32_FIND_DATAA found;
    unique_hfind find(FindFirstFileA(dir_.File("*").c_str(), &found));
    if (!find) return names;
    do {
      // Skips "." and ".." along with real subfolders, as all of them carry the directory
      // attribute.
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.insert(found.cFileName);
    } while (FindNextFileA(find.get(), &found));
    return names;
  }
  ScratchDir dir_{"desc"};
};

TEST_F(InstallConfigTest, WriteIntoRootOnlySetupCreatesElementsOnLinesOfTheirOwn) {
  // Every missing element of the path is created, and each new tag pair gets its own line with
  // CRLF, whatever line ends the file uses. No indentation is added, and text that stood before
  // the closing root tag stays there.
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"<setup/>", "<setup>\r\n<hotfix>\r\n<Version>8.3.120</Version>\r\n</hotfix>\r\n</setup>"},
      {"<setup></setup>", "<setup>\r\n<hotfix>\r\n<Version>8.3.120</Version>\r\n</hotfix>\r\n</setup>"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n</setup>\r\n",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n<hotfix>\r\n<Version>8.3.120</Version>\r\n"
       "</hotfix>\r\n</setup>\r\n"},
      // after the last child element; the layout that followed it stays at the end
      {"<setup>\n  <a>1</a>\n</setup>",
       "<setup>\n  <a>1</a>\r\n<hotfix>\r\n<Version>8.3.120</Version>\r\n</hotfix>\n</setup>"},
      {"<setup><a>1</a></setup>", "<setup><a>1</a>\r\n<hotfix>\r\n<Version>8.3.120</Version>\r\n</hotfix>\r\n</setup>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    std::string path = Make(c.before);
    CInstallConfig config;
    ASSERT_EQ(config.Open(path), 0);
    EXPECT_TRUE(config.SetValue("8.3.120", "/setup/hotfix/Version"));
    EXPECT_EQ(FileText(path), c.after);
    EXPECT_EQ(config.GetValue("/setup/hotfix/Version", true), "8.3.120");
    // A second instance has only the file to go by, so it proves the value was saved and not
    // merely kept in the first one's memory.
    CInstallConfig other;
    ASSERT_EQ(other.Open(path), 0);
    EXPECT_EQ(other.GetValue("/setup/hotfix/Version", true), "8.3.120");
  }
}

// Writing an empty value still leaves "<a></a>", never "<a/>", and creates the element when it is
// missing.
TEST_F(InstallConfigTest, AnEmptyElementGetsStartAndEndTag) {
  struct Case {
    const char* before;
    const char* path;
    const char* value;
    const char* after;
  } cases[] = {
      {"<setup><a/></setup>", "/setup/a", "1", "<setup><a>1</a></setup>"},
      {"<setup><a/></setup>", "/setup/a", "", "<setup><a></a></setup>"},
      {"<setup><a>x</a></setup>", "/setup/a", "", "<setup><a></a></setup>"},
      {"<setup/>", "/setup/a", "", "<setup>\r\n<a></a>\r\n</setup>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    std::string path = Make(c.before);
    CInstallConfig config;
    ASSERT_EQ(config.Open(path), 0);
    ASSERT_TRUE(config.SetValue(c.value, c.path));
    EXPECT_EQ(FileText(path), c.after);
    EXPECT_EQ(config.GetValue(c.path, true), c.value);
  }
}

TEST_F(InstallConfigTest, UntouchedLayoutStaysByteForByte) {
  // Mixes a byte-order mark, a comment, tabs, spaces, CRLF and bare LF, so any normalising during
  // a save would show up in the comparison.
  const std::string before =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<!-- packed by hand -->\r\n"
      "<setup>\r\n"
      "    <hotfix>\r\n"
      "\t\t<Version>1.0</Version>\r\n"
      "\t\t<Note>caf\xC3\xA9 \xE2\x82\xAC</Note>\r\n"
      "    </hotfix>\n"
      "  <config>\n    <variables/>\n  </config>\n"
      "</setup>\r\n";
  std::string path = Make(before);
  CInstallConfig config;
  ASSERT_EQ(config.Open(path), 0);
  EXPECT_EQ(config.GetValue("/setup/hotfix/Note", true), "caf\xE9 \x80");  // code page 1252
  ASSERT_TRUE(config.SetValue("8.3.120", "/setup/hotfix/Version"));
  std::string after = before;
  // The search includes "</Version>" because a bare "1.0" would be found first in the XML
  // declaration. Only its three characters are replaced.
  after.replace(after.find("1.0</Version>"), 3, "8.3.120");
  EXPECT_EQ(FileText(path), after);
}

TEST_F(InstallConfigTest, SpecialCharactersAreEscapedAndReadBackUnchanged) {
  std::string path = Make("<setup/>");
  CInstallConfig config;
  ASSERT_EQ(config.Open(path), 0);
  // Reads expand references, so a write has to double each "%": "50% %TMP%" is stored as "50%%
  // %%TMP%%" and comes back as given instead of with the temporary folder in it. Quotes need no
  // escape in element text.
  const std::string value = "a<b>&c 50% %TMP% \"q\" 'p' caf\xE9";
  ASSERT_TRUE(config.SetValue(value, "/setup/hotfix/Id"));
  std::string text = FileText(path);
  EXPECT_NE(text.find("<Id>a&lt;b&gt;&amp;c 50%% %%TMP%% \"q\" 'p' caf\xC3\xA9</Id>"), std::string::npos) << text;
  EXPECT_EQ(config.GetValue("/setup/hotfix/Id", true), value);
}

TEST_F(InstallConfigTest, EntitiesAndCdataAreDecodedOnRead) {
  std::string path = Make(
      "<setup><a>x &lt;&amp;&gt; &#233; &quot;</a><b><![CDATA[<raw> &amp; %%]]></b><c/><d></d>"
      "<e>\r\n  <![CDATA[kept]]>\r\n</e></setup>");
  CInstallConfig config;
  ASSERT_EQ(config.Open(path), 0);
  EXPECT_EQ(config.GetValue("/setup/a", true), "x <&> \xE9 \"");
  // Inside CDATA "&amp;" is plain text and stays, but "%%" still becomes "%", since expansion
  // works on the decoded value.
  EXPECT_EQ(config.GetValue("/setup/b", true), "<raw> &amp; %");
  EXPECT_EQ(config.GetValue("/setup/c", true), "");
  EXPECT_EQ(config.GetValue("/setup/d", true), "");
  // The line breaks and spaces around the CDATA section do not count as part of the value.
  EXPECT_EQ(config.GetValue("/setup/e", true), "kept");
  EXPECT_EQ(config.GetValue("/setup/missing", true), "");
  EXPECT_EQ(config.GetValue("/other/a", true), "");
}

TEST_F(InstallConfigTest, PathsFollowTheFirstElementOfEachNameOnly) {
  // Only the first h is ever entered. Its x is found, while the y of the second h and the x of the
  // third are out of reach.
  std::string path = Make("<setup><h><x>1</x></h><h><y>2</y></h><h><x>3</x></h></setup>");
  CInstallConfig config;
  ASSERT_EQ(config.Open(path), 0);
  EXPECT_EQ(config.GetValue("/setup/h/x", true), "1");
  EXPECT_EQ(config.GetValue("/setup/h/y", true), "");  // no backtracking into the second h
  EXPECT_EQ(config.GetValue("/setup/H/x", true), "");  // names compare with letter case
  // a write walks the same way; "\" and "." separate pieces as well
  ASSERT_TRUE(config.SetValue("9", "setup\\h.x"));
  EXPECT_EQ(FileText(path), "<setup><h><x>9</x></h><h><y>2</y></h><h><x>3</x></h></setup>");
}

TEST_F(InstallConfigTest, Utf16FileIsReadConvertedAndWrittenBackAsUtf16) {
  // é, €, and U+1F600 (a surrogate pair) that code page 1252 lacks
  const std::string text = "<setup><a>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80</a></setup>";
  std::string path = Make("\xFF\xFE" + Utf16Bytes(text));
  CInstallConfig config;
  ASSERT_EQ(config.Open(path), 0);
  std::string value = config.GetValue("/setup/a", true);
  EXPECT_EQ(value.substr(0, 6), "caf\xE9 \x80");
  // Position 7 is just after "caf\xE9 \x80 ". The emoji may give one or more "?", so their number
  // is left open.
  EXPECT_EQ(value.find_first_not_of('?', 7), std::string::npos) << value;  // the system's default character
  ASSERT_TRUE(config.SetValue("x", "/setup/b"));
  // The emoji is still whole in the file although the value read had lost it: text that is not
  // changed does not go through the code page on its way back.
  EXPECT_EQ(FileText(path),
            "\xFF\xFE" + Utf16Bytes("<setup><a>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80</a>\r\n<b>x</b>\r\n</setup>"));
}

TEST_F(InstallConfigTest, RefusedWritesLeaveTheFileUnchanged) {
  struct Case {
    const char* file;
    const char* path;
  } cases[] = {
      {"<other>\r\n<hotfix/>\r\n</other>", "/setup/hotfix/Version"},  // a second root is refused
      {"<setup><hotfix><Version><x/></Version></hotfix></setup>", "/setup/hotfix/Version"},  // has children
      {"<setup/>", "/"},                                                                  // no piece at all
      {"<setup/>", "/setup/two words"},                                                   // not an XML name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = Make(c.file);
    CInstallConfig config;
    // These files open without error and can be read; it is the write that is refused.
    ASSERT_EQ(config.Open(path), 0);
    EXPECT_FALSE(config.SetValue("1", c.path));
    EXPECT_EQ(FileText(path), c.file);
  }
  // an element with children reads empty
  std::string path = Make("<setup><hotfix><Version><x>1</x></Version></hotfix></setup>");
  CInstallConfig config;
  ASSERT_EQ(config.Open(path), 0);
  // The text of the nested x is not gathered into the value of its parent, which is the same kind
  // of element the write above refused.
  EXPECT_EQ(config.GetValue("/setup/hotfix/Version", true), "");
}

TEST_F(InstallConfigTest, ReadOnlyFileIsNotReplaced) {
  std::string path = Make("<setup/>");
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
  CInstallConfig config;
  ASSERT_EQ(config.Open(path), 0);
  desctest::TraceLines trace;
  EXPECT_FALSE(config.SetValue("1", "/setup/a"));
  EXPECT_EQ(FileText(path), "<setup/>");
  // Exactly one line is expected, with the reason, so the refusal comes without any further
  // attempt being logged.
  EXPECT_EQ(trace.Of(), std::vector<std::string>{"cannot replace " + path + ": it is read-only"});
  // Takes the attribute off again, as Windows does not delete a read-only file.
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(InstallConfigTest, SaveKeepsTheFileAttributesAndLeavesNoTemporaryFile) {
  std::string path = Make("<setup/>");
  ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
  CInstallConfig config;
  ASSERT_EQ(config.Open(path), 0);
  ASSERT_TRUE(config.SetValue("1", "/setup/a"));
  WIN32_FILE_ATTRIBUTE_DATA after{};
  ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &after));
  // A save puts a new file in the place of the old one, so the attributes have to be carried over
  // to it.
  EXPECT_EQ(after.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(FileText(path), "<setup>\r\n<a>1</a>\r\n</setup>");
  WIN32_FIND_DATAA found;
  unique_hfind find(FindFirstFileA(dir_.File("*").c_str(), &found));
  ASSERT_TRUE(find);
  int files = 0;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++files;
  } while (FindNextFileA(find.get(), &found));
  EXPECT_EQ(files, 1);  // no temporary file left beside it
}

// Each says why in the trace log, with the byte of the file where it stops
// being XML (in a UTF-16 file too).
TEST_F(InstallConfigTest, BadFilesCannotBeOpened) {
  // Offsets count bytes from the start of the file, mark included. In "<setup><a></setup>" the two
  // tags take 10 bytes and "</" two more, so the wrong name starts at 12. In the UTF-16 file that
  // is cut short 17 characters precede "se", which gives 2 + 34 = 36. Strings holding NUL bytes
  // are given with their length, as they would otherwise end at the first one.
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"empty", "", "it is empty"},
      {"not XML", "this is not xml\r\n", "text outside the root element at byte 0"},
      {"not well-formed", "<setup><a></setup>", "start-end tags mismatch at byte 12"},
      {"an unclosed tag", "<setup><a>1</a>", "start-end tags mismatch at byte 14"},
      {"text only beside the root", "<setup/>trailing", "text outside the root element at byte 8"},
      {"two roots", "<setup/>\r\n<setup/>", "a second root element at byte 10"},
      {"only a declaration", "<?xml version=\"1.0\"?>\r\n", "it has no root element"},
      {"a doubled byte-order mark", "\xEF\xBB\xBF\xEF\xBB\xBF<setup/>", "text outside the root element at byte 3"},
      {"a NUL byte inside the root", std::string("<setup>\0<a/></setup>", 20), "a NUL byte at byte 7"},
      {"only a byte-order mark", "\xFF\xFE", "text outside the root element at byte 0"},
      {"UTF-16 with an odd byte count", "\xFF\xFE" + Utf16Bytes("<setup/>") + "x",
       "its UTF-16 text has an odd number of bytes (19)"},
      {"UTF-16 cut in the middle", "\xFF\xFE" + Utf16Bytes("<setup><a>1</a></se"),
       "start-end tags mismatch at byte 36"},
      {"UTF-16 with text after the root", "\xFF\xFE" + Utf16Bytes("<setup/>\xC3\xA9x"),
       "text outside the root element at byte 18"},
      {"UTF-16 without a byte-order mark", Utf16Bytes("<setup/>"), "a NUL byte at byte 1"},
      {"UTF-16BE", "\xFE\xFF" + std::string("\0<\0s\0/\0>", 8), "it is UTF-16BE; only UTF-8 and UTF-16LE are read"},
      {"UTF-32LE", "\xFF\xFE" + std::string("\0\0<\0\0\0/\0\0\0>\0\0\0", 14),
       "it is UTF-32LE; only UTF-8 and UTF-16LE are read"},
      {"UTF-32BE", std::string("\0\0\xFE\xFF\0\0\0<\0\0\0s\0\0\0>", 16),
       "it is UTF-32BE; only UTF-8 and UTF-16LE are read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Make(c.bytes);
    desctest::TraceLines trace;
    CInstallConfig config;
    EXPECT_EQ(config.Open(path), 13);
    // A failed open leaves the instance closed: the write after it is refused, the read gives "",
    // and the file keeps its bytes.
    EXPECT_TRUE(config.IsClosed());
    EXPECT_FALSE(config.SetValue("1", "/setup/a"));
    EXPECT_EQ(config.GetValue("/setup/a", true), "");
    EXPECT_EQ(FileText(path), c.bytes);
    // Taken after the write and the read, so it also shows that using a closed instance adds no
    // line of its own.
    const std::vector<std::string> lines = trace.Of();
    EXPECT_EQ(lines, std::vector<std::string>{"cannot read " + path + ": " + c.reason});
  }
  desctest::TraceLines trace;
  CInstallConfig config;
  EXPECT_EQ(config.Open(""), 13);
  EXPECT_EQ(config.Open(dir_.File("missing.xml")), 13);
  EXPECT_EQ(config.Open(dir_.Path()), 13);  // a folder
  EXPECT_EQ(config.Open("NUL"), 13);         // a device (whose reads end at once)
  // the system's own words for its error, and the error's number
  const std::vector<std::string> lines = trace.Of();
  // Four opens fail but only three leave a line: the empty path fails silently, and the first line
  // is already about missing.xml.
  ASSERT_EQ(lines.size(), 3u);
  const std::string missing = "cannot read " + dir_.File("missing.xml") + ": ";
  EXPECT_EQ(lines[0].substr(0, missing.size()), missing);
  // " (error 2)" is itself 10 characters long, so anything beyond that means the system's message
  // stands in front of the number.
  EXPECT_GT(lines[0].size(), missing.size() + 10);
  EXPECT_TRUE(lines[0].ends_with(" (error 2)")) << lines[0];
  EXPECT_EQ(lines[1], "cannot read " + dir_.Path() + ": it is a folder");
  EXPECT_EQ(lines[2], "cannot read NUL: it is not a disk file (a device or a pipe)");
}

TEST_F(InstallConfigTest, ReopenBindsTheInstanceAnew) {
  std::string first = Make("<setup><a>1</a></setup>", "first.xml");
  std::string second = Make("<setup><a>2</a></setup>", "second.xml");
  CInstallConfig config;
  ASSERT_EQ(config.Open(first), 0);
  ASSERT_EQ(config.Open(second), 0);
  // The second Open replaces the first binding altogether: reads and writes now go to second.xml,
  // and first.xml keeps its text.
  EXPECT_EQ(config.GetValue("/setup/a", true), "2");
  ASSERT_TRUE(config.SetValue("3", "/setup/a"));
  EXPECT_EQ(FileText(first), "<setup><a>1</a></setup>");
  EXPECT_EQ(config.Open(dir_.File("missing.xml")), 13);
  // The failed open has also dropped the binding to second.xml, so this write is refused instead
  // of landing in the earlier file.
  EXPECT_FALSE(config.SetValue("4", "/setup/a"));
}

TEST_F(InstallConfigTest, EveryAccessSeesWhatAnotherInstanceWrote) {
  std::string path = Make("<setup/>");
  CInstallConfig first, second;
  ASSERT_EQ(first.Open(path), 0);
  ASSERT_EQ(second.Open(path), 0);
  ASSERT_TRUE(first.SetValue("1", "/setup/hotfix/A"));
  ASSERT_TRUE(second.SetValue("2", "/setup/hotfix/B"));  // reloads, so A stays
  EXPECT_EQ(first.GetValue("/setup/hotfix/A", true), "1");
  EXPECT_EQ(first.GetValue("/setup/hotfix/B", true), "2");
  // without the lock there is no reload
  ASSERT_TRUE(second.SetValue("3", "/setup/hotfix/B"));
  // With false the instance answers from the copy it loaded earlier, where B is still "2"; with
  // true it takes the lock and reloads, which gives "3".
  EXPECT_EQ(first.GetValue("/setup/hotfix/B", false), "2");
  EXPECT_EQ(first.GetValue("/setup/hotfix/B", true), "3");
}

// Most readers open a file without FILE_SHARE_DELETE: the save's rename waits
// for them a few seconds, and gives up after that with the file untouched.
TEST_F(InstallConfigTest, SaveWaitsForAReaderThatHoldsTheFileOpen) {
  // INFINITE marks the case in which no thread is started to close the reader.
  struct Case {
    const char* what;
    DWORD holdMs;
    bool saved;
  } cases[] = {
      {"a reader that lets go", 1000, true},
      {"a reader that never lets go", INFINITE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = "<setup><a>1</a></setup>";
    std::string path = Make(before);
    CInstallConfig config;
    ASSERT_EQ(config.Open(path), 0);
    // FILE_SHARE_READ alone still lets the save load the file, but blocks replacing it for as long
    // as this handle is open.
    unique_hfile reader(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader);
    std::thread closer;
    if (c.holdMs != INFINITE) closer = std::thread([&] {
      Sleep(c.holdMs);
      reader.reset();
    });
    // Blocks this thread while the save retries; in the first case the other thread closes the
    // reader after a second, within the time the save waits.
    EXPECT_EQ(config.SetValue("2", "/setup/a"), c.saved);
    // The join has to come before the reset below, since both threads use reader.
    if (closer.joinable()) closer.join();
    reader.reset();
    // When the save gives up the old text must be complete, as the new one was written to a
    // separate file first.
    EXPECT_EQ(FileText(path), c.saved ? "<setup><a>2</a></setup>" : before);
    EXPECT_EQ(Files(), std::set<std::string>{"config.xml"});  // no temporary file left
  }
}

// A writer killed in the middle of a save leaves its temporary file: the next
// save of that description removes it, and only its.
TEST_F(InstallConfigTest, SaveRemovesStaleTemporaryFilesOfItsDescription) {
  std::string path = Make("<setup/>");
  // The stale names come from the same function the save uses, so the test follows the naming
  // scheme without spelling it out.
  const std::string stale = SaveTemporaryPath(path, 0x1234, 7);
  // File names on Windows ignore letter case, so a leftover of CONFIG.XML belongs to config.xml
  // and has to go as well.
  const std::string staleOfUpperCase = SaveTemporaryPath(dir_.File("CONFIG.XML"), 0xBEEF, 1);
  const std::string otherDescription = SaveTemporaryPath(dir_.File("other.xml"), 0x1234, 7);
  // The temporary file lies beside its description and begins with its full name, which is what
  // lets a later save recognise it.
  ASSERT_EQ(stale.rfind(dir_.Path() + "\\config.xml", 0), 0u) << stale;
  for (const std::string& file : {stale, staleOfUpperCase, otherDescription, dir_.File("config.xml.bak"),
                                  dir_.File("config.xml.~pw.tmp")})
    ASSERT_TRUE(WriteFileBytes(file, std::string(100000, 'x')));
  CInstallConfig config;
  ASSERT_EQ(config.Open(path), 0);
  ASSERT_TRUE(config.SetValue("1", "/setup/a"));
  // Survivors are the temporary file of other.xml and two names that merely resemble the pattern.
  // A looser match would delete files that belong to someone else.
  std::set<std::string> expected{"config.xml", "config.xml.bak", "config.xml.~pw.tmp",
                                 otherDescription.substr(otherDescription.rfind('\\') + 1)};
  EXPECT_EQ(Files(), expected);
  EXPECT_EQ(FileText(path), "<setup>\r\n<a>1</a>\r\n</setup>");
}

// Whatever a save does not change keeps its text as it was read: references,
// characters that a parser would change when written raw, attributes, comments.
TEST_F(InstallConfigTest, ASaveKeepsTheTextOfEveryElementItDoesNotChange) {
  // Each element holds something a plain parse and rewrite would alter: carriage returns given as
  // references, numeric and named entities, a reference to NUL, an entity nobody declared, CDATA,
  // and line breaks inside an attribute.
  const std::string untouched =
      "<!-- a &amp; comment -->\r\n"
      "<cr>a&#xD;b&#13;c\r\nd</cr>\r\n"
      "<refs>&lt;&gt;&amp;&quot;&apos; &#233;&#x20AC; &#x9;</refs>\r\n"
      "<nul>A&#0;B</nul>\r\n"
      "<undeclared>&name; &amp;name;</undeclared>\r\n"
      "<cdata><![CDATA[a&amp;b\r]]></cdata>\r\n"
      "<attr x=\"1&#xA;2\r\n3\" y=\"&lt;&quot;\">t</attr>\r\n";
  const std::string names[] = {"cr", "refs", "nul", "undeclared", "cdata", "attr"};
  struct Case {
    const char* what;
    bool utf16;
  } cases[] = {{"UTF-8", false}, {"UTF-16", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same text serves both encodings; for UTF-16 the mark FF FE is put in front.
    auto encode = [&](const std::string& text) { return c.utf16 ? "\xFF\xFE" + Utf16Bytes(text) : text; };
    const std::string before = "<setup>\r\n" + untouched + "<v>1</v>\r\n</setup>\r\n";
    std::string path = Make(encode(before));
    CInstallConfig config;
    ASSERT_EQ(config.Open(path), 0);
    std::vector<std::string> values;
    for (const std::string& name : names) values.push_back(config.GetValue("/setup/" + name, true));
    // Both "&#xD;" and "&#13;" read as a carriage return, and the raw CRLF is kept as two
    // characters.
    EXPECT_EQ(values[0], "a\rb\rc\r\nd");
    EXPECT_EQ(values[1], "<>&\"' \xE9\x80 \t");
    // A raw CRLF would be read by an XML parser as a bare LF, so the carriage return is written as
    // "&#xD;" and the line feed stays raw. The value then reads back as "2\r\n".
    ASSERT_TRUE(config.SetValue("2\r\n", "/setup/v"));
    std::string after = before;
    // "<v>1</v>" is 8 characters long. The change is made in the UTF-8 text and encoded
    // afterwards, so one expectation covers both files.
    after.replace(after.find("<v>1</v>"), 8, "<v>2&#xD;\n</v>");
    EXPECT_EQ(FileText(path), encode(after));
    // Values are compared with those read before the save, which also covers elements whose
    // decoded text is not spelled out in this test.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(config.GetValue("/setup/" + names[i], true), values[i]);
    EXPECT_EQ(config.GetValue("/setup/v", true), "2\r\n");
  }
}

// Attribute values are written between double quotes: a double quote inside
// one given in single quotes is written as a reference.
TEST_F(InstallConfigTest, AttributeQuotesStayWellFormed) {
  std::string path = Make("<setup><q z='say \"hi\"' w=\"it's\">t</q></setup>");
  CInstallConfig config;
  ASSERT_EQ(config.Open(path), 0);
  ASSERT_TRUE(config.SetValue("1", "/setup/v"));
  // z changes from single to double quotes, so its inner quotes become "&quot;". The apostrophe in
  // w needs no change between double quotes.
  EXPECT_EQ(FileText(path), "<setup><q z=\"say &quot;hi&quot;\" w=\"it's\">t</q>\r\n<v>1</v>\r\n</setup>");
  CInstallConfig again;
  // Opening runs the file through the parser again, which would fail if a quote had ended the
  // attribute early.
  EXPECT_EQ(again.Open(path), 0);
}

// What a save could not write back unchanged is refused, the file untouched.
TEST_F(InstallConfigTest, ASaveRefusesWhatItCannotKeep) {
  struct Case {
    const char* what;
    std::string file;
    bool saved;
  } cases[] = {
      {"entity declarations", "<!DOCTYPE setup [\r\n<!ENTITY n \"x\">\r\n]>\r\n<setup><a>&n;</a></setup>", false},
      {"a NUL byte after the root", std::string("<setup><a>1</a></setup>\r\n\0<!-- more -->\r\n", 42), false},
      {"a NUL byte at the end", std::string("<setup><a>1</a></setup>\0", 24), false},
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<setup><a>caf\xE9</a></setup>", false},
      {"windows-1252", "<?xml version='1.0' encoding='windows-1252'?><setup><a>1</a></setup>", false},
      {"utf-8 in lower case", "<?xml version=\"1.0\" encoding=\"utf-8\"?><setup><a>1</a></setup>", true},
      {"no encoding named", "<?xml version=\"1.0\"?><setup><a>1</a></setup>", true},
      {"a document type without entities", "<!DOCTYPE setup>\r\n<setup><a>1</a></setup>", true},
      // what the document type declares, not what its text holds
      {"\"<!ENTITY\" inside a comment of the subset", "<!DOCTYPE setup [<!-- <!ENTITY --> ]>\r\n<setup></setup>", true},
      {"\"<!ENTITY\" inside literals and a processing instruction",
       "<!DOCTYPE setup SYSTEM \"<!ENTITY\" [<!ATTLIST setup v CDATA '<!ENTITY'><?p <!ENTITY ?>]><setup></setup>", true},
      {"an entity declared after a comment and an element declaration",
       "<!DOCTYPE setup [<!-- x --><!ELEMENT setup ANY>\r\n<!ENTITY n \"x\">]><setup>&n;</setup>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Make(c.file);
    CInstallConfig config;
    // Even the files that cannot be saved open and can be read; the limit applies to writing
    // alone.
    ASSERT_EQ(config.Open(path), 0);
    // SaveRefusal gives the reason ahead of any write, and an empty text means a save is possible.
    // It has to agree with what SetValue then does.
    EXPECT_EQ(config.SaveRefusal().empty(), c.saved) << config.SaveRefusal();
    EXPECT_EQ(config.SetValue("2", "/setup/b"), c.saved);
    if (c.saved) {
      std::string after = c.file;
      // The new element goes in as the root's last child on a line of its own, and everything
      // around it, the document type included, must match byte for byte.
      after.insert(after.find("</setup>"), "\r\n<b>2</b>\r\n");
      EXPECT_EQ(FileText(path), after);
    } else {
      EXPECT_EQ(FileText(path), c.file);
    }
  }
}

TEST_F(InstallConfigTest, HugeValueIsWrittenAndReadBack) {
  std::string path = Make("<setup/>");
  CInstallConfig config;
  ASSERT_EQ(config.Open(path), 0);
  // Far above the 1 MiB bound on expansion, but a value longer than that is bounded by its own
  // length, so the read succeeds.
  std::string value(50 * 1024 * 1024, 'x');
  // The "%" and the final "<" make the stored text longer than the value: one is doubled, the
  // other becomes "&lt;". Both have to be undone at this size too.
  value[1000] = '%';
  value[value.size() - 1] = '<';
  ASSERT_TRUE(config.SetValue(value, "/setup/hotfix/Big"));
  std::string read = config.GetValue("/setup/hotfix/Big", true);
  EXPECT_EQ(read.size(), value.size());
  // A bool comparison keeps a failure from printing 50 MiB.
  EXPECT_TRUE(read == value);
}

// A folder that cannot be opened leaves the plain form: the full path
// lower-cased, with forward slashes.
TEST(LockMutexName, IsThePathLowerCasedWithForwardSlashes) {
  // The folder must not exist. If it did, the name would be built from the folder's identity
  // instead of the plain path.
  ASSERT_EQ(GetFileAttributesA("C:\\NoSuchPwFolder"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(CSyncMarkupSTL::LockMutexName("C:\\NoSuchPwFolder\\Config.XML"),
            "Global\\CSyncMarkupSTL::LockMutexc:/nosuchpwfolder/config.xml");
  EXPECT_EQ(CSyncMarkupSTL::LockMutexName("c:/nosuchpwfolder/config.xml"),
            "Global\\CSyncMarkupSTL::LockMutexc:/nosuchpwfolder/config.xml");
}

// Relative spellings of a path share the lock of its full path.
TEST(LockMutexName, IsMadeFromTheFullPath) {
  ScratchDir dir("lockname");
  char previous[MAX_PATH + 1] = {};
  // The current folder belongs to the whole process, so it is saved here and put back at the end.
  // Windows also refuses to remove a folder that is a process's current one.
  ASSERT_TRUE(GetCurrentDirectoryA(MAX_PATH, previous));
  ASSERT_TRUE(SetCurrentDirectoryA(dir.Path().c_str()));
  std::string full = CSyncMarkupSTL::LockMutexName(dir.File("Config.xml"));
  struct Case {
    const char* path;
  } cases[] = {{"config.xml"}, {".\\Config.XML"}, {"sub\\..\\config.xml"}, {"./config.xml"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CSyncMarkupSTL::LockMutexName(c.path), full);
  }
  SetCurrentDirectoryA(previous);
  // The search starts at 7, just past "Global\", whose backslash marks the kernel namespace and
  // must stay.
  EXPECT_EQ(full.find('\\', 7), std::string::npos);  // "Global\" aside, forward slashes only
}

// The lock belongs to the file's place, whatever the spelling of its path:
// packers that name one description differently still take turns.
TEST(LockMutexName, EverySpellingOfOneFileNamesOneLock) {
  ScratchDir dir("lockplace");
  // Spaces and length make this name, like the file's, unfit for the 8.3 form, so the short
  // spelling differs from the long one.
  const std::string folder = dir.File("Long Folder Name");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  const std::string path = folder + "\\Description File.xml";
  ASSERT_TRUE(WriteFileBytes(path, "<setup><a>1</a></setup>"));
  const std::string shortPath = desctest::ShortSpelling(path);
  // An empty result ends the test here, since the cases below need a real second spelling.
  ASSERT_NE(shortPath, "");
  ASSERT_NE(shortPath.substr(shortPath.rfind('\\') + 1), "Description File.xml");  // a spelling of its own
  const std::string unixDrive = desctest::UnixDriveSpelling(path);
  ASSERT_NE(unixDrive, "");
  std::string upper = path, slashes = path;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (char& c : slashes) c = c == '\\' ? '/' : c;
  char previous[MAX_PATH + 1] = {};
  ASSERT_TRUE(GetCurrentDirectoryA(MAX_PATH, previous));
  ASSERT_TRUE(SetCurrentDirectoryA(dir.Path().c_str()));

  const std::string name = CSyncMarkupSTL::LockMutexName(path);
  // Only the start and the end are checked. What lies between them stands for the folder and
  // differs from machine to machine.
  EXPECT_TRUE(name.starts_with("Global\\CSyncMarkupSTL::LockMutex")) << name;
  EXPECT_TRUE(name.ends_with("/description file.xml")) << name;
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"letter case", upper},
      {"forward slashes", slashes},
      {"relative to the current folder", "Long Folder Name\\..\\long folder name\\Description File.xml"},
      {"8.3 short name", shortPath},
      {"short folder, long file name", desctest::ShortSpelling(folder) + "\\Description File.xml"},
      {"\\\\?\\ form", "\\\\?\\" + path},
      {"\\\\?\\ form of the short name", "\\\\?\\" + shortPath},
      {"another drive", unixDrive},
      {"\\\\?\\ form on another drive", "\\\\?\\" + unixDrive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.path);
    EXPECT_EQ(CSyncMarkupSTL::LockMutexName(c.path), name);
  }
  // Put back before the rest of the test, which uses full paths only.
  SetCurrentDirectoryA(previous);

  // another file of the folder, or the same name in another folder: another lock
  EXPECT_NE(CSyncMarkupSTL::LockMutexName(folder + "\\Other.xml"), name);
  EXPECT_NE(CSyncMarkupSTL::LockMutexName(dir.File("Description File.xml")), name);
  // a save puts a new file in its place: the lock stays
  CInstallConfig config;
  // Opens through the short name and saves, so the file at path is a different one afterwards. The
  // name is built from the folder and the file name, not from the file itself, and therefore
  // stays.
  ASSERT_EQ(config.Open(shortPath), 0);
  ASSERT_TRUE(config.SetValue("2", "/setup/a"));
  EXPECT_EQ(CSyncMarkupSTL::LockMutexName(path), name);
  // a folder that cannot be opened: the full path's own spelling
  EXPECT_EQ(CSyncMarkupSTL::LockMutexName(dir.File("Missing\\Config.XML")),
            "Global\\CSyncMarkupSTL::LockMutex" + ToLowerSlashes(dir.File("Missing\\Config.XML")));
}

// A path that fits in the lock's name as it is spelled, but whose file name
// with the folder's identity does not: the file name's hash stands for it.
TEST(LockMutexName, AFileNameTooLongBesideTheFolderIdentityIsHashed) {
  // The folder sits directly under the drive to keep the path short, and the process id keeps runs
  // at the same time apart.
  const std::string folder = "C:\\pwlk-" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  // With a process id of four digits the path has 8 + 4 + 1 + 210 = 223 characters, and 32 + 223 =
  // 255 still fits in MAX_PATH. The identity of the folder takes more room than its short
  // spelling, and that pushes the name over.
  const std::string path = folder + "\\" + std::string(206, 'n') + ".xml";
  const std::string other = folder + "\\" + std::string(206, 'm') + ".xml";
  ASSERT_LE(32 + path.size(), static_cast<size_t>(MAX_PATH));
  ASSERT_TRUE(WriteFileBytes(path, "<setup/>"));
  const std::string name = CSyncMarkupSTL::LockMutexName(path);
  EXPECT_LE(name.size(), static_cast<size_t>(MAX_PATH));
  // The last 18 characters are "/#" and 16 more that stand for the file name.
  EXPECT_EQ(name.substr(name.size() - 18, 2), "/#") << name;
  // Same folder and same length, only the letters differ, so the difference has to come from the
  // hash.
  EXPECT_NE(CSyncMarkupSTL::LockMutexName(other), name);
  {
    // The block ends the instance before the file is deleted. EXPECT is used inside it so that a
    // failure still reaches the cleanup below.
    CInstallConfig config;
    EXPECT_EQ(config.Open(path), 0);
    EXPECT_TRUE(config.SetValue("1", "/setup/a"));
  }
  EXPECT_EQ(FileText(path), "<setup>\r\n<a>1</a>\r\n</setup>");
  DeleteFileA(path.c_str());
  RemoveDirectoryA(folder.c_str());
}

TEST_F(InstallConfigTest, AnyAccountMayWaitOnTheLockAndReleaseIt) {
  std::string path = Make("<setup/>");
  unique_handle mutex = CSyncMarkupSTL::CreateLockMutex(path);
  ASSERT_TRUE(mutex);
  // A second handle, opened by name, with the right to read the security settings. The access list
  // does not grant it; Windows gives READ_CONTROL to an object's owner implicitly.
  unique_handle control(OpenMutexA(READ_CONTROL, FALSE, CSyncMarkupSTL::LockMutexName(path).c_str()));
  ASSERT_TRUE(control);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(control.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  // A null list would mean full access for everyone, which is not the same as the one narrow entry
  // expected here.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  // Exactly the rights to wait and to release. Nobody is given the right to delete the mutex or
  // change its access list.
  EXPECT_EQ(ace->Mask, static_cast<DWORD>(SYNCHRONIZE | MUTEX_MODIFY_STATE));
  // The world authority with SECURITY_WORLD_RID makes the well-known group Everyone.
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  // SidStart is the first part of an identifier stored inside the entry itself, so its address
  // serves as the pointer to it.
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&ace->SidStart), everyone));
  FreeSid(everyone);
  // dacl and ace point into this block, so it is freed only after their last use.
  LocalFree(descriptor);
  // not inheritable
  DWORD flags = 0;
  // A child process that inherited the handle would keep the mutex alive after this process had
  // ended.
  ASSERT_TRUE(GetHandleInformation(mutex.get(), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

// Named after the folder's identity, the lock of such a path would fit, but
// a path whose own spelling after the 32-character prefix does not is refused.
TEST_F(InstallConfigTest, PathTooLongForTheMutexNameCannotBeOpened) {
  std::string folder = dir_.Path();
  // The 6 is for "\c.xml" and the 32 for the prefix of the lock's name. Each round adds 10
  // characters, so the loop ends with the path at 229 to 238: too long with the prefix, yet short
  // enough to create the file.
  while (folder.size() + 6 + 32 <= MAX_PATH) {
    folder += "\\" + std::string(9, 'd');
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)) << folder;
  }
  std::string path = folder + "\\c.xml";
  ASSERT_GT(32 + path.size(), static_cast<size_t>(MAX_PATH));
  ASSERT_TRUE(WriteFileBytes(path, "<setup/>"));
  CInstallConfig config;
  EXPECT_EQ(config.Open(path), 13);
}

TEST_F(InstallConfigTest, SpellingsOfOnePathShareTheLock) {
  std::string path = Make("<setup><a>1</a></setup>");
  // Differs from path in every letter's case and every separator, and still has to lead to the
  // same lock.
  std::string other = path;
  for (char& c : other) {
    if (c == '\\') c = '/';
    else c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  CInstallConfig config;
  ASSERT_EQ(config.Open(other), 0);
  std::atomic<bool> read{false};
  std::string value;
  {
    // An optional, so the lock can be released in the middle of the block while the reader thread
    // is waiting.
    std::optional<FileLock> lock;
    lock.emplace(path);
    ASSERT_TRUE(lock->Held());
    // the holding thread may lock again
    EXPECT_TRUE(config.SetValue("2", "/setup/a"));
    // A Windows mutex belongs to a thread, so a read from a second thread has to wait although
    // this thread could lock again at will.
    std::thread reader([&] {
      value = config.GetValue("/setup/a", true);
      read = true;
    });
    // Gives the reader time to reach the lock; without the lock it would have finished by then.
    Sleep(300);
    EXPECT_FALSE(read.load());  // waits for the lock
    lock.reset();
    // value is a plain string written by the other thread, so it may be looked at only after the
    // join.
    reader.join();
  }
  EXPECT_TRUE(read.load());
  EXPECT_EQ(value, "2");
}

TEST_F(InstallConfigTest, AbandonedLockFailsOneAccessAndIsGivenBack) {
  std::string path = Make("<setup><a>1</a></setup>");
  // Opened before the helper runs. A mutex disappears with its last handle, so the abandoned state
  // can be seen only if this process already holds one.
  CInstallConfig config;
  ASSERT_EQ(config.Open(path), 0);
  // The helper takes the lock and exits without releasing it, which is how Windows comes to mark
  // the mutex abandoned.
  auto hold = testsupport::RunProcess(testsupport::Quote(testsupport::BinPath("description_helper.exe")) +
                                      " --hold " + testsupport::Quote(path));
  ASSERT_TRUE(hold.started);
  ASSERT_EQ(hold.exitCode, 0u);
  // An abandoned wait still makes the waiter the owner. The access reports failure by an empty
  // value, but it has to release the mutex all the same.
  EXPECT_EQ(config.GetValue("/setup/a", true), "");  // the wait ended abandoned
  EXPECT_EQ(config.GetValue("/setup/a", true), "1");
  // this process does not hold the lock any more: another process gets it
  testsupport::RunOptions options;
  // If the lock were still held here the helper would wait for it, and the time limit turns that
  // into a failed check instead of a test that hangs.
  options.timeoutMs = 20000;
  auto get = testsupport::RunProcess(testsupport::Quote(testsupport::BinPath("description_helper.exe")) +
                                         " --get " + testsupport::Quote(path) + " /setup/a",
                                     options);
  EXPECT_FALSE(get.timedOut);
  EXPECT_EQ(get.exitCode, 0u);
  // The helper prints the value without a line break, so the output is exactly "1".
  EXPECT_EQ(get.output, "1");
}

}  // namespace
