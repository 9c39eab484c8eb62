// The creator modes Add and Config, run through their handlers in a process
// of their own: printed messages, full exit codes, and the description after.
#include <gtest/gtest.h>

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

const char kIni[] =
    "[General]\r\nID=KB-100\r\n[Product]\r\nProductOID=1.3.6.1.4.1.7193.2\r\nVerMin=  8.0.1  \r\nVerMax= 8.9 \r\n";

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
  Result Run(const std::string& arguments) const {
    auto r = testsupport::RunProcess(Quote(helper_) + " " + arguments);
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
  Result r = Run(AddArgs());
  EXPECT_EQ(r.exitCode, 0u);
  HotFixList list = List();
  ASSERT_EQ(list.size(), 3u);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = c.description.empty() ? Description("HF0", Entry("HF0", "0")) : c.description;
    ASSERT_TRUE(WriteFileBytes(config_, before));
    ASSERT_TRUE(WriteFileBytes(ini_, c.iniText.empty() ? std::string(kIni) : c.iniText));
    Result r = Run(c.arguments.empty() ? AddArgs() : c.arguments);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.output, c.message);
    EXPECT_EQ(FileText(config_), before);
  }
}

TEST_F(CreatorTest, AddWithoutAUsableDescriptionFails) {
  Result r = Run("Add /ConfigXml:" + Quote(dir_.File("none.xml")) + " /Jar:" + Quote(jar_) + " /HotFixIni:" +
                 Quote(ini_) + " /Hash:1");
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.output, "cannot read hotfix configuration from config.xml\n");
  EXPECT_EQ(GetFileAttributesA(dir_.File("none.xml").c_str()), INVALID_FILE_ATTRIBUTES);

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
      {"no description", "<setup/>", "Config /ConfigXml:" + Quote(dir_.File("none.xml")) + " /Hash:x",
       "cannot write config version to config.xml\n", true},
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
    for (const std::string& arguments : {"Config /ConfigXml:" + Quote(config_) + " /Hash:x", AddArgs()}) {
      SCOPED_TRACE(std::string(c.what) + ": " + arguments.substr(0, 6));
      ASSERT_TRUE(WriteFileBytes(config_, c.description));
      Result r = Run(arguments);
      EXPECT_EQ(r.exitCode, 1u);
      EXPECT_EQ(r.output, c.message);
      EXPECT_EQ(FileText(config_), c.description);
    }
  }
}

}  // namespace
