// Several processes on one description: packers adding at the same time, and
// a writer killed in the middle of its saves.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "description/config_xml_handler.h"
#include "base/handles.h"
#include "paths.h"
#include "process.h"
#include "test_files.h"

using testsupport::Quote;
using testsupport::ScratchDir;
using testsupport::WriteFileBytes;

namespace {

std::string Helper() { return Quote(testsupport::BinPath("description_helper.exe")); }

// Packers that add to one description at once, packer i naming it
// spellings[i] from the folder `dir`: each ends with 0, and every entry is
// kept, numbered 0 to n - 1, with its own id and hash.
void AddAtOnce(const ScratchDir& dir, const std::string& config, const std::vector<std::string>& spellings) {
  const std::string eventName = "pw-desc-start-" + std::to_string(GetCurrentProcessId());
  unique_handle start(CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()));
  ASSERT_TRUE(start);
  const size_t packerCount = spellings.size();
  std::vector<testsupport::Child> packers(packerCount);
  for (size_t i = 0; i < packerCount; ++i) {
    std::string n = std::to_string(i);
    std::string jar = dir.File("hf" + n + ".jar");
    std::string ini = dir.File("hf" + n + ".ini");
    ASSERT_TRUE(WriteFileBytes(jar, "jar"));
    ASSERT_TRUE(WriteFileBytes(ini, "[General]\r\nID=KB-" + n + "\r\n[Product]\r\nProductOID=1.2\r\nVerMin=1\r\nVerMax=2\r\n"));
    testsupport::RunOptions options;
    options.currentDirectory = dir.Path();
    ASSERT_TRUE(packers[i].Start(Helper() + " --after " + eventName + " Add /ConfigXml:" + Quote(spellings[i]) +
                                     " /Jar:" + Quote(jar) + " /HotFixIni:" + Quote(ini) + " /Hash:h" + n,
                                 options));
  }
  Sleep(500);  // let them all reach the start line
  SetEvent(start.get());
  for (size_t i = 0; i < packerCount; ++i) {
    auto result = packers[i].Wait(120000);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0u) << spellings[i] << ": " << result.output;
  }

  HotFixList list;
  ASSERT_TRUE(ConfigXmlHandler::ReadHotFixList(config, list));
  ASSERT_EQ(list.size(), packerCount);
  std::set<std::string> ids;
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].Index, i);  // distinct, 0 to n - 1
    ids.insert(list[i].Id);
    EXPECT_EQ(list[i].Hash, "h" + list[i].Id.substr(3));
  }
  EXPECT_EQ(ids.size(), packerCount);
}

// Half of them name the description by its full path, half relative to their
// current folder: one lock for both spellings.
TEST(DescriptionConcurrency, EightPackersAddingAtOnceKeepEveryEntry) {
  ScratchDir dir("packers");
  const std::string config = dir.File("config.xml");
  ASSERT_TRUE(WriteFileBytes(config, desctest::Description("", "")));
  std::vector<std::string> spellings;
  for (int i = 0; i < 8; ++i) spellings.push_back(i % 2 ? config : "config.xml");
  AddAtOnce(dir, config, spellings);
}

// Twenty packers through one spelling beside twenty through another, that
// GetFullPathNameA does not bring together: an 8.3 short name, and the
// "\\?\" form of the path on another drive.
TEST(DescriptionConcurrency, PackersThroughOtherSpellingsOfOnePathKeepEveryEntry) {
  ScratchDir dir("spellings");
  const std::string folder = dir.File("Packing Folder");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  const std::string config = folder + "\\description.xml";
  struct Case {
    const char* what;
    std::string other;  // set once the file exists
  } cases[] = {{"8.3 short name", ""}, {"\\\\?\\ form on another drive", ""}};
  ASSERT_TRUE(WriteFileBytes(config, desctest::Description("", "")));
  cases[0].other = desctest::ShortSpelling(config);
  cases[1].other = "\\\\?\\" + desctest::UnixDriveSpelling(config);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.other);
    ASSERT_TRUE(WriteFileBytes(config, desctest::Description("", "")));
    ASSERT_NE(c.other.find('\\'), std::string::npos);
    std::vector<std::string> spellings;
    for (int i = 0; i < 40; ++i) spellings.push_back(i % 2 ? c.other : config);
    AddAtOnce(dir, config, spellings);
  }
}

TEST(DescriptionConcurrency, WriterKilledWhileSavingLeavesAWholeFile) {
  ScratchDir dir("killed");
  const std::string config = dir.File("config.xml");
  constexpr size_t kSize = 2 * 1024 * 1024;  // each save takes a while
  const std::string before = "<setup>\r\n<hotfix>\r\n<Payload>start</Payload>\r\n</hotfix>\r\n</setup>\r\n";
  ASSERT_TRUE(WriteFileBytes(config, before));
  int interrupted = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    testsupport::Child writer;
    ASSERT_TRUE(writer.Start(Helper() + " --write " + Quote(config) + " 1000 " + std::to_string(kSize)));
    Sleep(150 + 97 * round);
    writer.Kill();
    auto result = writer.Wait(20000);
    if (result.exitCode != 0) ++interrupted;

    // whatever the moment of the kill: the file is one whole document
    CInstallConfig reader;
    ASSERT_EQ(reader.Open(config), 0);
    std::string value = reader.GetValue("/setup/hotfix/Payload", true);
    if (value != "start") {
      ASSERT_EQ(value.size(), kSize);
      size_t colon = value.find(':');
      ASSERT_NE(colon, std::string::npos);
      int i = std::stoi(value.substr(1, colon - 1));
      EXPECT_EQ(value.find_first_not_of(static_cast<char>('a' + i % 26), colon + 1), std::string::npos);
    }
  }
  EXPECT_GT(interrupted, 0);

  // a temporary file left by a killed writer goes with the next save
  CInstallConfig writer;
  ASSERT_EQ(writer.Open(config), 0);
  ASSERT_TRUE(writer.SetValue("end", "/setup/hotfix/Payload"));
  WIN32_FIND_DATAA found;
  unique_hfind find(FindFirstFileA(dir.File("*").c_str(), &found));
  ASSERT_TRUE(find);
  std::vector<std::string> files;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.push_back(found.cFileName);
  } while (FindNextFileA(find.get(), &found));
  EXPECT_EQ(files, std::vector<std::string>{"config.xml"});
}

}  // namespace
