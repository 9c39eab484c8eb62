// The creator modes Add and Config, run through their handlers in a process
// of their own: printed messages, full exit codes, and the description after.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/utils.h"
#include "description/config_xml_handler.h"
#include "paths.h"
#include "process.h"
#include "test_files.h"

using desctest::Description;
using desctest::Entry;
using desctest::FileText;
using testsupport::Quote;
using testsupport::ScratchDir;
using testsupport::WriteFileBytes;

namespace {

// Runs the creator modes Add and Config as a user would, by starting a copy of the helper program
// with a command line, and checks the exit code, the exact output and the description left on
// disk. SetUp lays out the input files anew for each test, a test may then overwrite some of them,
// Run starts the program, and List or FileText looks at the result. Add takes the id, OID and
// versions from the ini file and the rest from switches, and appends one entry; Config stamps
// version, id and debug level. A failure is expected to give exit code 1 and one message.
const char kIni[] =
    "[General]\r\nID=KB-100\r\n[Product]\r\nProductOID=1.3.6.1.4.1.7193.2\r\nVerMin=  8.0.1  \r\nVerMax= 8.9 \r\n";

// The names in a folder, sorted.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0) names.push_back(found.cFileName);
  } while (FindNextFileA(find, &found));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

std::wstring WideFromUtf8(const std::string& utf8) {
  std::wstring wide(utf8.size() + 1, L'\0');
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                              static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return wide;
}

// UTF-8 text as the ANSI code page gives it (what a program started with it sees).
std::string AnsiFromUtf8(const std::string& utf8) {
  std::wstring wide = WideFromUtf8(utf8);
  std::string ansi(wide.size() * 2 + 1, '\0');
  int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), ansi.data(),
                              static_cast<int>(ansi.size()), nullptr, nullptr);
  ansi.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return ansi;
}

// A description beside the helper, where a description that cannot be found
// would be looked for at run time: the creator modes must never write it.
const char kBesideTheProgram[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n<hotfix>\r\n<content></content>\r\n</hotfix>\r\n"
    "</setup>\r\n";

class CreatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_.File("config.xml");
    jar_ = dir_.File("a.jar");
    ini_ = dir_.File("hotfix.ini");
    ASSERT_TRUE(WriteFileBytes(config_, Description("", "")));
    ASSERT_TRUE(WriteFileBytes(jar_, "jar"));
    ASSERT_TRUE(WriteFileBytes(ini_, kIni));
    // run from a folder of its own, so that no hotfix.xml beside it serves as fallback
    helper_ = dir_.File("description_helper.exe");
    ASSERT_TRUE(CopyFileA(testsupport::BinPath("description_helper.exe").c_str(), helper_.c_str(), FALSE));
  }
  struct Result {
    DWORD exitCode;
    std::string output;  // line ends as "\n"
  };
  // `utf8`: the arguments are UTF-8 and reach the helper whole (CreateProcessW).
  Result Run(const std::string& arguments, bool utf8 = false) const {
    testsupport::RunOptions options;
    options.utf8 = utf8;
    auto r = testsupport::RunProcess(Quote(helper_) + " " + arguments, options);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    std::string output;
    for (size_t i = 0; i < r.output.size(); ++i) {
      if (r.output[i] == '\r' && i + 1 < r.output.size() && r.output[i + 1] == '\n') continue;
      output += r.output[i];
    }
    return {r.exitCode, output};
  }
  std::string AddArgs(const std::string& extra = "") const {
    return "Add /ConfigXml:" + Quote(config_) + " /Jar:" + Quote(jar_) + " /HotFixIni:" + Quote(ini_) +
           " /Hash:cafe01" + extra;
  }
  HotFixList List() const {
    HotFixList list;
    EXPECT_TRUE(ConfigXmlHandler::ReadHotFixList(config_, list));
    return list;
  }
  ScratchDir dir_{"creator"};
  std::string config_, jar_, ini_, helper_;
};

TEST_F(CreatorTest, AddAppendsOneEntryFromTheIniAndTheSwitches) {
  Result first = Run(AddArgs());
  EXPECT_EQ(first.exitCode, 0u);
  EXPECT_EQ(first.output, "");
  std::string text = FileText(config_);
  EXPECT_NE(text.find("<content>HF0</content>"), std::string::npos) << text;
  EXPECT_NE(text.find("<HF0>\r\n<Index>0</Index>\r\n<Id>KB-100</Id>\r\n<Hash>cafe01</Hash>\r\n"
                      "<OID>1.3.6.1.4.1.7193.2</OID>\r\n<VerMin>8.0.1</VerMin>\r\n<VerMax>8.9</VerMax>\r\n"
                      "<Reboot>0</Reboot>\r\n<FilePath>" + jar_ + "</FilePath>\r\n</HF0>"),
            std::string::npos) << text;

  ASSERT_TRUE(WriteFileBytes(ini_, "[General]\r\nID=KB-101\r\n[Product]\r\nProductOID=1.2\r\nVerMin=8.0.1\r\n"));
  Result second = Run(AddArgs(" /RebootToBeDefinedByInstall"));
  EXPECT_EQ(second.exitCode, 0u);
  EXPECT_NE(FileText(config_).find("<content>HF0, HF1</content>"), std::string::npos);
  HotFixList list = List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Reboot, 0);
  EXPECT_EQ(list[1].Index, 1u);
  EXPECT_EQ(list[1].Reboot, 1);
  EXPECT_EQ(list[1].VerMin, "8.0.1");
}

TEST_F(CreatorTest, AddWarnsAboutMissingVersionsAndGoesOn) {
  ASSERT_TRUE(WriteFileBytes(ini_, "[General]\r\nID=KB-1\r\n[Product]\r\nProductOID=1.2\r\nVerMax=\r\n"));
  Result r = Run(AddArgs());
  EXPECT_EQ(r.exitCode, 0u);
  // VerMin is absent from this ini file and VerMax is there without a value. Both bring the same
  // kind of warning, and neither stops the entry from being added.
  EXPECT_EQ(r.output,
            "warning: cannot read minimal product version from hotfix.ini\n"
            "warning: cannot read maximal product version from hotfix.ini\n");
  HotFixList list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].VerMin, "");
  EXPECT_EQ(list[0].VerMax, "");
}

TEST_F(CreatorTest, AddNumbersAfterTheLargestListedIndex) {
  // a hand-made description: HF5 holds Index 5, HF0 (Index 0) is not listed
  ASSERT_TRUE(WriteFileBytes(config_, Description("HF5, HF2", Entry("HF0", "0") + Entry("HF5", "5", "OLD") +
                                                                  Entry("HF2", "1", "ONE"))));
  // The new Index is the largest listed one plus one, here 5 + 1 = 6. Counting the two listed
  // entries instead would give 2 and so the name HF2, which is taken.
  Result r = Run(AddArgs());
  EXPECT_EQ(r.exitCode, 0u);
  HotFixList list = List();
  ASSERT_EQ(list.size(), 3u);
  // Sorted by Index, the element HF2 comes first because it holds Index 1; names and indexes need
  // not agree in a hand-made file.
  EXPECT_EQ(list[0].Index, 1u);
  EXPECT_EQ(list[1].Index, 5u);
  EXPECT_EQ(list[1].Id, "OLD");  // never overwritten
  EXPECT_EQ(list[2].Index, 6u);
  EXPECT_EQ(list[2].Id, "KB-100");
  // the listed names stay as listed, the new one after them
  std::string text = FileText(config_);
  EXPECT_NE(text.find("<content>HF5, HF2, HF6</content>"), std::string::npos) << text;
  EXPECT_NE(text.find(Entry("HF2", "1", "ONE")), std::string::npos) << text;
}

TEST_F(CreatorTest, AddLeavesListedEntriesAsTheyStand) {
  const std::string old = Entry("HF0", "0", "A", "0", "%MODULE_PATH%\\old.jar");
  ASSERT_TRUE(WriteFileBytes(config_, Description("HF0", old)));
  ASSERT_EQ(Run(AddArgs()).exitCode, 0u);
  HotFixList list = List();
  ASSERT_EQ(list.size(), 2u);
  // read expanded (here against this test's own folder), while the file keeps
  // the reference for the machine that installs
  char module[MAX_PATH + 1] = {};
  // The buffer is zeroed and one byte longer than the size passed, so the path ends in a NUL even
  // if it fills the space given.
  GetModuleFileNameA(nullptr, module, MAX_PATH);
  std::string folder = module;
  EXPECT_EQ(list[0].FilePath, folder.substr(0, folder.rfind('\\')) + "\\old.jar");
  std::string text = FileText(config_);
  EXPECT_NE(text.find(old), std::string::npos) << text;
  EXPECT_NE(text.find("<content>HF0, HF1</content>"), std::string::npos) << text;
}

TEST_F(CreatorTest, AddFailingInsideTheNewEntryKeepsTheListedEntries) {
  // a stale, unlisted HF1 whose Id has a child element: Index is written, Id is not
  ASSERT_TRUE(WriteFileBytes(config_, Description("HF0", Entry("HF0", "0") + "<HF1><Id><x/></Id></HF1>\r\n")));
  // The listed HF0 holds Index 0, so the new entry becomes HF1 and meets the stale element. Its
  // name must not reach content, or later reads would fail on the unfinished entry.
  Result r = Run(AddArgs());
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.output, "cannot write hotfix configuration to config.xml\n");
  std::string text = FileText(config_);
  EXPECT_NE(text.find("<content>HF0</content>"), std::string::npos) << text;
  HotFixList list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Id, "HF-ID");
}

TEST_F(CreatorTest, AddFailuresPrintTheirMessageAndChangeNothing) {
  const std::string missing = dir_.File("missing.file");
  const std::string cfg = " /ConfigXml:" + Quote(config_);
  const std::string jar = " /Jar:" + Quote(jar_);
  const std::string ini = " /HotFixIni:" + Quote(ini_);
  const std::string hash = " /Hash:cafe01";
  struct Case {
    const char* what;
    std::string description;  // empty: the fixture's
    std::string iniText;      // empty: the fixture's
    std::string arguments;
    std::string message;
  } cases[] = {
      {"no ConfigXml", "", "", "Add" + jar + ini + hash,
       "please specify fully qualified path to config.xml file via /ConfigXml:<path>\n"},
      {"no Jar", "", "", "Add" + cfg + ini + hash,
       "please specify fully qualified path to hotfix jar file via /Jar:<path>\n"},
      {"Jar not there", "", "", "Add" + cfg + " /Jar:" + Quote(missing) + ini + hash,
       "cannot file file: " + missing + "\n"},
      {"no HotFixIni", "", "", "Add" + cfg + jar + hash,
       "please specify fully qualified path to hotfix.ini file via /HotFixIni:<path>\n"},
      {"HotFixIni not there", "", "", "Add" + cfg + jar + " /HotFixIni:" + Quote(missing) + hash,
       "cannot file file: " + missing + "\n"},
      {"no Hash", "", "", "Add" + cfg + jar + ini, "please specify hash of hotfix jar file via /Hash:<hash value>\n"},
      {"empty Hash", "", "", "Add" + cfg + jar + ini + " /Hash",
       "please specify hash of hotfix jar file via /Hash:<hash value>\n"},
      {"description not XML", "not xml at all", "", "", "cannot read hotfix configuration from config.xml\n"},
      {"listed entry broken", Description("HF0", "<HF0><Index>0</Index></HF0>\r\n"), "", "",
       "cannot read hotfix configuration from config.xml\n"},
      {"no ID", "", "[General]\r\n[Product]\r\nProductOID=1.2\r\n", "", "cannot read hotfix id from hotfix.ini\n"},
      {"no ProductOID", "", "[General]\r\nID=KB\r\n[Product]\r\nVerMin=1\r\n", "",
       "cannot read product OID from hotfix.ini\n"},
      {"largest Index taken", Description("HF0", Entry("HF0", "-1")), "", "",
       "cannot add hotfix: largest index 4294967295 is in use\n"},
      {"new name listed by a hand-made entry", Description("HF1", Entry("HF1", "0")), "", "",
       "cannot write hotfix configuration to config.xml\n"},
  };
  // An empty field in a case means the usual input, so a row shows just what is wrong in it. In
  // the row with Index -1, which reads as 4294967295, adding one would wrap round to 0. In the
  // last row the largest Index is 0, so the new entry would be HF1, a name already listed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The usual description here lists one entry, so a failing run that emptied or rewrote the
    // list would be noticed.
    const std::string before = c.description.empty() ? Description("HF0", Entry("HF0", "0")) : c.description;
    ASSERT_TRUE(WriteFileBytes(config_, before));
    ASSERT_TRUE(WriteFileBytes(ini_, c.iniText.empty() ? std::string(kIni) : c.iniText));
    Result r = Run(c.arguments.empty() ? AddArgs() : c.arguments);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.output, c.message);
    // Compares the bytes, so even a save that kept the meaning but changed the layout would fail
    // the test.
    EXPECT_EQ(FileText(config_), before);
  }
}

TEST_F(CreatorTest, AddWithoutAUsableDescriptionFails) {
  // a folder that is not there: refused, naming it, and nothing is created
  const std::string folder = dir_.File("none");
  const std::string none = folder + "\\none.xml";
  Result r = Run("Add /ConfigXml:" + Quote(none) + " /Jar:" + Quote(jar_) + " /HotFixIni:" + Quote(ini_) +
                 " /Hash:1");
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.output, "cannot create config.xml " + none + ": the folder " + folder + " does not exist\n");
  EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES);

  const std::string before = FileText(config_);
  ASSERT_TRUE(SetFileAttributesA(config_.c_str(), FILE_ATTRIBUTE_READONLY));
  r = Run(AddArgs());
  SetFileAttributesA(config_.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.output, "cannot write hotfix configuration to config.xml\n");
  EXPECT_EQ(FileText(config_), before);
}

// A device's reads may never end (COM1 is a serial port whose read waits for
// a character): a device is refused before anything is read from it, in
// either mode and on the controller's read, and no run waits on it.
TEST_F(CreatorTest, DevicesAreRefusedWithoutBeingRead) {
  const std::string before = FileText(config_);
  for (const std::string& device : std::vector<std::string>{"COM1", "AUX", "NUL", dir_.File("com1.xml")}) {
    SCOPED_TRACE(device);
    struct Case {
      std::string arguments;
      DWORD exitCode;
      std::string output;
    } cases[] = {
        {"Add /ConfigXml:" + Quote(device) + " /Jar:" + Quote(jar_) + " /HotFixIni:" + Quote(ini_) + " /Hash:1", 1,
         "cannot read hotfix configuration from config.xml\n"},
        {"Config /ConfigXml:" + Quote(device) + " /Hash:1", 1, "cannot write config version to config.xml\n"},
        {"Add /ConfigXml:" + Quote(config_) + " /Jar:" + Quote(jar_) + " /HotFixIni:" + Quote(device) + " /Hash:1", 1,
         "cannot read hotfix id from hotfix.ini\n"},
        {"--get " + Quote(device) + " /setup/hotfix/Version", 4, ""},  // as a controller step reads
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.arguments);
      testsupport::RunOptions options;
      options.timeoutMs = 20000;
      auto r = testsupport::RunProcess(Quote(helper_) + " " + c.arguments, options);
      ASSERT_TRUE(r.started);
      ASSERT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitCode, c.exitCode);
      std::string output;
      for (char ch : r.output) {
        if (ch != '\r') output += ch;
      }
      EXPECT_EQ(output, c.output);
    }
  }
  EXPECT_EQ(FileText(config_), before);
}

// A level that is missing or not a number is stored as 0 and is no error. The last case has a
// blank between the switch and its value and names the switches in the other order.
TEST_F(CreatorTest, ConfigStampsVersionIdAndDebugLevel) {
  struct Case {
    std::string switches;
    const char* level;
  } cases[] = {
      {" /Hash:id-1 /DebugLevel:7", "7"},
      {" /Hash:id-1 /DebugLevel:abc", "0"},
      {" /Hash:id-1", "0"},
      {" /DebugLevel: -3 /Hash:id-1", "-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches);
    ASSERT_TRUE(WriteFileBytes(config_, "<setup/>"));
    Result r = Run("Config /ConfigXml:" + Quote(config_) + c.switches);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.output, "");
    // The file ends right after the root's end tag because "<setup/>" had no line end there: the
    // save formats what it adds and leaves the end as it was.
    EXPECT_EQ(FileText(config_), std::string("<setup>\r\n<hotfix>\r\n<Version>8.3.120</Version>\r\n<Id>id-1</Id>\r\n"
                                             "<DebugLevel>") + c.level + "</DebugLevel>\r\n</hotfix>\r\n</setup>");
  }
}

TEST_F(CreatorTest, ConfigFailuresPrintTheirMessage) {
  struct Case {
    const char* what;
    std::string description;
    std::string arguments;
    std::string message;
    bool unchanged;
  } cases[] = {
      {"no ConfigXml", "<setup/>", "Config /Hash:x",
       "please specify fully qualified path to config.xml file via /ConfigXml:<path>\n", true},
      {"no Hash", "<setup/>", "Config /ConfigXml:" + Quote(config_) + " /DebugLevel:3",
       "please specify config id via /Hash:<hash value>\n", true},
      {"empty Hash", "<setup/>", "Config /ConfigXml:" + Quote(config_) + " /DebugLevel:3 /Hash",
       "please specify config id via /Hash:<hash value>\n", true},
      {"no folder", "<setup/>", "Config /ConfigXml:" + Quote(dir_.File("none\\none.xml")) + " /Hash:x",
       "cannot create config.xml " + dir_.File("none\\none.xml") + ": the folder " + dir_.File("none") +
           " does not exist\n",
       true},
      {"other root", "<other/>", "Config /ConfigXml:" + Quote(config_) + " /Hash:x",
       "cannot write config version to config.xml\n", true},
      {"Id not writable", "<setup><hotfix><Id><x/></Id></hotfix></setup>",
       "Config /ConfigXml:" + Quote(config_) + " /Hash:x", "cannot write config id to config.xml\n", false},
      {"DebugLevel not writable", "<setup><hotfix><DebugLevel><x/></DebugLevel></hotfix></setup>",
       "Config /ConfigXml:" + Quote(config_) + " /Hash:x /DebugLevel:12", "cannot set debug level to config: 12\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFileBytes(config_, c.description));
    Result r = Run(c.arguments);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.output, c.message);
    if (c.unchanged) {
      EXPECT_EQ(FileText(config_), c.description);
    }
  }
}

// A description that a save could not write back unchanged is refused before
// anything is written.
TEST_F(CreatorTest, ModesRefuseADescriptionThatASaveWouldChange) {
  // The NUL row passes the length 3 because a string built from the literal alone would end at its
  // first byte. In the last row \xE9 is one byte in ISO-8859-1 and would not be valid UTF-8 as it
  // stands.
  struct Case {
    const char* what;
    std::string description;
    std::string message;
  } cases[] = {
      {"entity declarations",
       "<?xml version=\"1.0\"?>\r\n<!DOCTYPE setup [<!ENTITY v \"8.3\">]>\r\n<setup>\r\n<hotfix>\r\n"
       "<content></content>\r\n<Version>&v;</Version>\r\n</hotfix>\r\n</setup>\r\n",
       "cannot write config.xml: it declares entities\n"},
      {"a NUL byte", Description("", "") + std::string("\0\r\n", 3),
       "cannot write config.xml: it holds a NUL byte\n"},
      {"ISO-8859-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<setup>\r\n<hotfix>\r\n<content></content>\r\n"
       "</hotfix>\r\n<Note>caf\xE9</Note>\r\n</setup>\r\n",
       "cannot write config.xml: it is declared in ISO-8859-1, not in UTF-8 or UTF-16\n"},
  };
  for (const Case& c : cases) {
    // Both modes must refuse with the same message, so the check does not depend on what a mode
    // was about to write. The file is written anew for each of them.
    for (const std::string& arguments : {"Config /ConfigXml:" + Quote(config_) + " /Hash:x", AddArgs()}) {
      // The first six characters are enough to name the mode in a failure report: "Config" or "Add
      // /C".
      SCOPED_TRACE(std::string(c.what) + ": " + arguments.substr(0, 6));
      ASSERT_TRUE(WriteFileBytes(config_, c.description));
      Result r = Run(arguments);
      EXPECT_EQ(r.exitCode, 1u);
      EXPECT_EQ(r.output, c.message);
      EXPECT_EQ(FileText(config_), c.description);
    }
  }
}

// A description that is not there yet, or an empty file, is started where it
// is named, and only there.
TEST_F(CreatorTest, ModesStartADescriptionWhereItIsNamed) {
  const std::string beside = dir_.File("hotfix.xml");
  const std::string path = dir_.File("new.xml");
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n<hotfix>\r\n";
  struct Case {
    const char* what;
    bool emptyFile;  // else no file at all
    bool add;        // else Config
  } cases[] = {
      {"Add, no file", false, true},
      {"Add, empty file", true, true},
      {"Config, no file", false, false},
      {"Config, empty file", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFileBytes(beside, kBesideTheProgram));
    DeleteFileA(path.c_str());
    if (c.emptyFile) {
      ASSERT_TRUE(WriteFileBytes(path, ""));
    }
    const std::string arguments = c.add ? "Add /ConfigXml:" + Quote(path) + " /Jar:" + Quote(jar_) +
                                              " /HotFixIni:" + Quote(ini_) + " /Hash:cafe01"
                                        : "Config /ConfigXml:" + Quote(path) + " /Hash:id-1";
    Result r = Run(arguments);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.output, "created config.xml " + path + "\n");
    const std::string text = FileText(path);
    if (c.add) {
      EXPECT_EQ(text.rfind(head + "<content>HF0</content>\r\n</hotfix>\r\n<HF0>\r\n<Index>0</Index>", 0), 0u) << text;
      HotFixList list;
      ASSERT_TRUE(ConfigXmlHandler::ReadHotFixList(path, list));
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].Id, "KB-100");
    } else {
      EXPECT_EQ(text, head + "<content/>\r\n<Version>8.3.120</Version>\r\n<Id>id-1</Id>\r\n<DebugLevel>0</DebugLevel>\r\n"
                                "</hotfix>\r\n</setup>\r\n");
    }
    EXPECT_EQ(FileText(beside), kBesideTheProgram);
    // once there, it is filled without a word
    r = Run(arguments);
    EXPECT_EQ(r.exitCode, c.add ? 1u : 0u);  // Add: the same hotfix.ini a second time
    EXPECT_EQ(r.output.find("created"), std::string::npos) << r.output;
  }
}

// What the controller could never use is refused before the description is
// touched, naming the file, the key and the value.
TEST_F(CreatorTest, AddRefusesWhatTheControllerCannotUse) {
  const std::string before = Description("HF0", Entry("HF0", "0", "KB-OLD"));
  auto ini = [](const std::string& id, const std::string& oid, const std::string& versions) {
    return "[General]\r\nID=" + id + "\r\n[Product]\r\nProductOID=" + oid + "\r\n" + versions;
  };
  const std::string prefix = "cannot add hotfix: " + ini_ + ": ";
  const std::string notAVersion = " is not a version of one to four numbers separated by dots\n";
  struct Case {
    const char* what;
    std::string iniText;
    std::string message;
  } cases[] = {
      {"OID with a letter", ini("KB-1", "1.3.6.x.4", "VerMin=1\r\nVerMax=9\r\n"),
       prefix + "ProductOID=1.3.6.x.4 is not an OID (decimal numbers separated by dots)\n"},
      {"OID ending in a dot", ini("KB-1", "1.3.6.", "VerMin=1\r\nVerMax=9\r\n"),
       prefix + "ProductOID=1.3.6. is not an OID (decimal numbers separated by dots)\n"},
      {"letter O", ini("KB-1", "1.2", "VerMin=1.O\r\nVerMax=2\r\n"), prefix + "VerMin=1.O" + notAVersion},
      {"x", ini("KB-1", "1.2", "VerMin=1\r\nVerMax=2.x\r\n"), prefix + "VerMax=2.x" + notAVersion},
      {"comma", ini("KB-1", "1.2", "VerMin=2,3\r\nVerMax=9\r\n"), prefix + "VerMin=2,3" + notAVersion},
      {"a word", ini("KB-1", "1.2", "VerMin=1\r\nVerMax=banana\r\n"), prefix + "VerMax=banana" + notAVersion},
      {"five numbers", ini("KB-1", "1.2", "VerMin=2.3.0.0.7\r\nVerMax=9\r\n"), prefix + "VerMin=2.3.0.0.7" + notAVersion},
      {"beyond a number", ini("KB-1", "1.2", "VerMin=1\r\nVerMax=8.2147483648\r\n"),
       prefix + "VerMax=8.2147483648" + notAVersion},
      {"negative", ini("KB-1", "1.2", "VerMin=-1\r\nVerMax=9\r\n"), prefix + "VerMin=-1" + notAVersion},
      {"minimum above maximum", ini("KB-1", "1.2", "VerMin=2.0\r\nVerMax=1.9\r\n"),
       prefix + "VerMin=2.0 is above VerMax=1.9, so no product version is in the range\n"},
      {"1.10 above 1.9", ini("KB-1", "1.2", "VerMin=1.10\r\nVerMax=1.9\r\n"),
       prefix + "VerMin=1.10 is above VerMax=1.9, so no product version is in the range\n"},
      {"id listed already", ini("KB-OLD", "1.2", "VerMin=1\r\nVerMax=9\r\n"),
       prefix + "ID=KB-OLD is already the id of the entry with Index 0 in " + config_ + "\n"},
      {"id the code page cannot hold",
       std::string("\xFF\xFE", 2) + desctest::Utf16Bytes(ini("KB-\xD0\x96", "1.2", "VerMin=1\r\nVerMax=9\r\n")),
       prefix + "ID=KB-? holds characters that the ANSI code page cannot hold\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFileBytes(config_, before));
    ASSERT_TRUE(WriteFileBytes(ini_, c.iniText));
    Result r = Run(AddArgs());
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.output, c.message);
    EXPECT_EQ(FileText(config_), before);
  }
}

// Ranges as the detection compares them, and versions it reads whole.
TEST_F(CreatorTest, AddTakesVersionsTheDetectionReads) {
  struct Case {
    const char* verMin;
    const char* verMax;
  } cases[] = {
      {"1.9", "1.10"}, {"8.0", "8.0"}, {"2.0.1", "2.0"}, {"0.0.0.0", "2147483647.1.1.1"}, {" 007 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verMin) + " - " + c.verMax);
    ASSERT_TRUE(WriteFileBytes(config_, Description("", "")));
    ASSERT_TRUE(WriteFileBytes(ini_, std::string("[General]\r\nID=KB-1\r\n[Product]\r\nProductOID=1.2\r\nVerMin=") +
                                         c.verMin + "\r\nVerMax=" + c.verMax + "\r\n"));
    Result r = Run(AddArgs());
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    HotFixList list = List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].VerMin, Trim(c.verMin, " "));
    EXPECT_EQ(list[0].VerMax, c.verMax);
  }
}

// An archive path written with a path macro or a variable is checked as the
// controller will expand it and stored as given, so that the packed
// multi-fix can be moved; a relative one is refused.
TEST_F(CreatorTest, AddStoresAnArchivePathWithReferencesAsGiven) {
  const std::string kits = dir_.File("kits");
  ASSERT_TRUE(CreateDirectoryA(kits.c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(kits + "\\b.jar", "jar"));
  char temp[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, temp);
  const std::string tempJar = "pw-creator-" + std::to_string(GetCurrentProcessId()) + ".jar";
  ASSERT_TRUE(WriteFileBytes(std::string(temp) + tempJar, "jar"));
  const std::string variables = "<config>\r\n<variables>\r\n<KITS>%MODULE_PATH%\\kits</KITS>\r\n"
                                "<FULL>" + kits + "</FULL>\r\n</variables>\r\n</config>\r\n";
  struct Case {
    std::string jar;
    std::string expanded;  // as the helper, run from dir_, reads it back
  } cases[] = {
      {"%MODULE_PATH%\\a.jar", jar_},
      {"%module_path%\\kits\\b.jar", kits + "\\b.jar"},
      {"%KITS%\\b.jar", kits + "\\b.jar"},
      {"%FULL%\\b.jar", kits + "\\b.jar"},
      {"%TMP%" + tempJar, std::string(temp) + tempJar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jar);
    ASSERT_TRUE(WriteFileBytes(config_, Description("", variables)));
    Result r = Run("Add /ConfigXml:" + Quote(config_) + " /Jar:" + Quote(c.jar) + " /HotFixIni:" + Quote(ini_) +
                   " /Hash:cafe01");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.output, "");
    const std::string text = FileText(config_);
    EXPECT_NE(text.find("<FilePath>" + c.jar + "</FilePath>"), std::string::npos) << text;
    Result read = Run("--get " + Quote(config_) + " /setup/HF0/FilePath");
    EXPECT_EQ(read.exitCode, 0u);
    EXPECT_EQ(read.output, c.expanded);
  }
  DeleteFileA((std::string(temp) + tempJar).c_str());

  const std::string relative =
      " as hotfix jar file: give a full path, or one that begins with %MODULE_PATH% (the folder of "
      "patchwarden.exe and hotfix.xml)\n";
  struct Refusal {
    std::string jar;
    std::string message;
  } refusals[] = {
      {"a.jar", "cannot use relative path a.jar" + relative},
      {"kits\\b.jar", "cannot use relative path kits\\b.jar" + relative},
      {"\\kits\\b.jar", "cannot use relative path \\kits\\b.jar" + relative},
      {"%NOPE%\\a.jar", "cannot use relative path %NOPE%\\a.jar" + relative},
      {"%MODULE_PATH%\\none.jar", "cannot file file: %MODULE_PATH%\\none.jar\n(" + dir_.File("none.jar") + " here)\n"},
  };
  const std::string before = Description("", variables);
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.jar);
    ASSERT_TRUE(WriteFileBytes(config_, before));
    Result r = Run("Add /ConfigXml:" + Quote(config_) + " /Jar:" + Quote(c.jar) + " /HotFixIni:" + Quote(ini_) +
                   " /Hash:cafe01",
                   false);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.output, c.message);
    EXPECT_EQ(FileText(config_), before);
  }
}

// A path or value given with characters that the ANSI code page lacks reaches
// the program with "?" (or a look-alike) in their place: it is refused,
// naming it, and no file is written, neither one of that other name nor the
// description beside the program.
TEST_F(CreatorTest, ArgumentsTheCodePageCannotHoldAreRefused) {
  const std::string beside = dir_.File("hotfix.xml");
  const std::string cyrillic = dir_.File("\xD0\xBE\xD0\xBF\xD0\xB8\xD1\x81\xD1\x8C.xml");  // опись.xml
  const std::string lookAlike = dir_.File("\xC5\x82\xC3\xB3\x64\xC5\xBA.xml");             // łódź.xml
  const std::string cyrillicJar = dir_.File("\xD0\xB0.jar");                              // а.jar
  ASSERT_TRUE(WriteFileBytes(config_, Description("", "")));
  {
    HANDLE file = CreateFileW(WideFromUtf8(cyrillicJar).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
  }
  const std::string add = " /Jar:" + Quote(jar_) + " /HotFixIni:" + Quote(ini_) + " /Hash:cafe01";
  const std::string lost = ": it holds characters that the ANSI code page cannot hold\n";
  struct Case {
    const char* what;
    std::string arguments;  // UTF-8
    std::string message;
  } cases[] = {
      {"Add, description", "Add /ConfigXml:" + Quote(cyrillic) + add,
       "cannot use /ConfigXml:" + AnsiFromUtf8(cyrillic) + lost},
      {"Config, description", "Config /ConfigXml:" + Quote(cyrillic) + " /Hash:x",
       "cannot use /ConfigXml:" + AnsiFromUtf8(cyrillic) + lost},
      {"Config, look-alike characters", "Config /ConfigXml:" + Quote(lookAlike) + " /Hash:x",
       "cannot use /ConfigXml:" + AnsiFromUtf8(lookAlike) + lost},
      {"archive", "Add /ConfigXml:" + Quote(config_) + " /Jar:" + Quote(cyrillicJar) + " /HotFixIni:" + Quote(ini_) +
                      " /Hash:cafe01",
       "cannot use /Jar:" + AnsiFromUtf8(cyrillicJar) + lost},
      {"hash", "Add /ConfigXml:" + Quote(config_) + " /Jar:" + Quote(jar_) + " /HotFixIni:" + Quote(ini_) +
                   " /Hash:\xD0\xB6",
       "cannot use /Hash:" + AnsiFromUtf8("\xD0\xB6") + lost},
      {"id", "Config /ConfigXml " + Quote(config_) + " /Hash \xD0\xB6", "cannot use /Hash:" + AnsiFromUtf8("\xD0\xB6") + lost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFileBytes(beside, kBesideTheProgram));
    const std::string description = FileText(config_);
    const std::vector<std::string> names = FolderNames(dir_.Path());
    Result r = Run(c.arguments, true);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.output, c.message);
    EXPECT_EQ(FolderNames(dir_.Path()), names);
    EXPECT_EQ(FileText(beside), kBesideTheProgram);
    EXPECT_EQ(FileText(config_), description);
  }

  // What the code page holds is used as it is.
  const std::string cafe = dir_.File("caf\xC3\xA9.xml");  // café.xml
  Result r = Run("Config /ConfigXml:" + Quote(cafe) + " /Hash:x", true);
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output, "created config.xml " + AnsiFromUtf8(cafe) + "\n");
  EXPECT_NE(GetFileAttributesA(AnsiFromUtf8(cafe).c_str()), INVALID_FILE_ATTRIBUTES);
}

// A /ConfigXml that names no file the program can use (too long to be used
// whole, or empty) is refused rather than replaced by the description beside
// the program.
TEST_F(CreatorTest, ConfigXmlThatNamesNoUsableFileIsRefused) {
  const std::string beside = dir_.File("hotfix.xml");
  const std::string path = dir_.Path() + "\\" + std::string(32000 - dir_.Path().size() - 1, 'a');
  const std::string tooLong = "cannot use /ConfigXml:" + path.substr(0, 64) + "...: the path is 32000 characters " +
                              "long, at most 259 can be used\n";
  const std::string noPath = "please specify fully qualified path to config.xml file via /ConfigXml:<path>\n";
  const std::string add = " /Jar:" + Quote(jar_) + " /HotFixIni:" + Quote(ini_) + " /Hash:cafe01";
  struct Case {
    const char* what;
    std::string arguments;
    std::string message;
  } cases[] = {
      {"Config, 32,000 characters", "Config /ConfigXml:" + path + " /Hash:x", tooLong},
      {"Add, 32,000 characters", "Add /ConfigXml:" + path + add, tooLong},
      {"Config, empty", "Config /ConfigXml: /Hash:x", noPath},
      {"Add, empty", "Add /ConfigXml: " + add, noPath},
      {"Add, empty in quotes", "Add /ConfigXml:\"\"" + add, noPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFileBytes(beside, kBesideTheProgram));
    Result r = Run(c.arguments);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.output, c.message);
    EXPECT_EQ(FileText(beside), kBesideTheProgram);
  }
}

}  // namespace
