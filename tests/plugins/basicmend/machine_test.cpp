// basicmend with the product's registry key (the installation folder) and the
// language log in the Windows folder. Every test restores both.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "guarded_buffer.h"
#include "machine_fixtures.h"
#include "process.h"
#include "test_service.h"

using namespace bmtest;
using testsupport::Quote;
using testsupport::ReadFileBytes;
using testsupport::ScratchDir;
using testsupport::WriteFileBytes;

namespace {

using testsupport::Guarded;

// The component key starts without a value, and each test stores what it needs. Ini() names that
// key, so Initialize finds the folder through the ini file and then the registry.
class BasicmendInstallFolder : public ::testing::Test {
 protected:
  ScratchDir dir_{"bmini"};
  ComponentKey key_{UniqueName("Init")};
  Plugin plugin_;
  std::string Ini() { return WriteIni(dir_, "[Svc]\nRegKEy=" + key_.Name() + "\n"); }
};

TEST_F(BasicmendInstallFolder, IsReadWhateverTheValueType) {
  struct Case {
    const char* what;
    DWORD type;
    std::string bytes;
    std::string folder;
  };
  // Exactly as many bytes as the plug-in reads, with no null among them, so the terminator has to
  // come from the plug-in.
  const std::string full(260, 'x');
  const Case cases[] = {
      {"string", REG_SZ, std::string("C:\\Prog\\Comp") + '\0', "C:\\Prog\\Comp"},
      {"expandable string", REG_EXPAND_SZ, std::string("C:\\Exp") + '\0', "C:\\Exp"},
      {"binary, not terminated", REG_BINARY, "C:\\Bin", "C:\\Bin"},
      {"string, not terminated", REG_SZ, "C:\\Raw", "C:\\Raw"},
      {"260 bytes, not terminated", REG_BINARY, full, full},
      {"empty", REG_SZ, std::string(1, '\0'), ""},
  };
  ASSERT_TRUE(plugin_.Loaded());
  std::string ini = Ini();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case overwrites the same value, so one ini file serves them all.
    ASSERT_TRUE(key_.Set(c.type, c.bytes));
    // 300 bytes hold the longest folder, 260 characters, plus its null without cutting.
    Guarded buffer(300);
    EXPECT_EQ(plugin_.Initialize(ini.c_str(), "Svc", buffer.data(), 300), 1);
    EXPECT_EQ(std::string(buffer.data()), c.folder);
    EXPECT_TRUE(buffer.GuardsIntact());
  }
}

// The first call needs the key still without a value, so it must come before Set. All three
// failures share one buffer, and the single check at the end shows whether any of them wrote to
// it.
TEST_F(BasicmendInstallFolder, FailsWhenKeyOrValueCannotBeRead) {
  ASSERT_TRUE(plugin_.Loaded());
  std::string ini = Ini();
  Guarded buffer(64);
  // The key exists but has no value.
  EXPECT_EQ(plugin_.Initialize(ini.c_str(), "Svc", buffer.data(), 64), 0);
  // Longer than the 260 bytes read.
  ASSERT_TRUE(key_.Set(REG_SZ, std::string(261, 'y')));
  EXPECT_EQ(plugin_.Initialize(ini.c_str(), "Svc", buffer.data(), 64), 0);
  // A key that does not exist.
  std::string missing = WriteIni(dir_, "[Svc]\nRegKEy=" + UniqueName("Missing") + "\n", "missing.ini");
  EXPECT_EQ(plugin_.Initialize(missing.c_str(), "Svc", buffer.data(), 64), 0);
  EXPECT_EQ(buffer.Content(), std::string(64, '#'));
}

TEST_F(BasicmendInstallFolder, IsCutToTheCallersBuffer) {
  struct Case {
    int size;
    std::string content;
  };
  // "C:\Prog" has 7 characters and needs 8 bytes. Size 7 keeps six characters and the null, size 4
  // keeps three, size 1 holds just the null, and size 0 gets nothing.
  const Case cases[] = {
      {8, std::string("C:\\Prog") + '\0'},
      {7, std::string("C:\\Pro") + '\0'},
      {4, std::string("C:\\") + '\0'},
      {1, std::string(1, '\0')},
      {0, ""},
  };
  ASSERT_TRUE(plugin_.Loaded());
  ASSERT_TRUE(key_.SetFolder("C:\\Prog"));
  std::string ini = Ini();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Guarded buffer(static_cast<size_t>(c.size));
    // Cutting the folder is not a failure: the result stays 1 even at size 0.
    EXPECT_EQ(plugin_.Initialize(ini.c_str(), "Svc", buffer.data(), c.size), 1);
    EXPECT_EQ(buffer.Content(), c.content);
    EXPECT_TRUE(buffer.GuardsIntact()) << "wrote outside the buffer";
  }
}

TEST_F(BasicmendInstallFolder, ComponentNameIsCutTo127Characters) {
  std::string name = UniqueName("Long");
  // Pads the name to exactly 127 characters. The unique part must not be longer than that, because
  // the subtraction is unsigned.
  name += std::string(127 - name.size(), 'k');
  // Made after the fixture's key_, this object finds the parent keys present and leaves them; key_
  // outlives it and removes them if it created them.
  ComponentKey longKey(name);
  ASSERT_TRUE(longKey.SetFolder("C:\\Long"));
  // The ini names 130 characters while the registry has only the 127-character key, so the call
  // can succeed only if "zzz" is dropped.
  std::string ini = WriteIni(dir_, "[Svc]\nRegKEy=" + name + "zzz\n", "long.ini");
  char buffer[64];
  ASSERT_TRUE(plugin_.Loaded());
  EXPECT_EQ(plugin_.Initialize(ini.c_str(), "Svc", buffer, sizeof(buffer)), 1);
  EXPECT_STREQ(buffer, "C:\\Long");
}

TEST_F(BasicmendInstallFolder, ThroughTheHost) {
  ASSERT_TRUE(key_.SetFolder("C:\\Prog\\Comp"));
  std::string ini = Ini();
  for (const char* size : {"260", "4"}) {
    testsupport::ProcessResult r =
        testsupport::RunProcess(Quote(testsupport::BinPath("iuhost.exe")) + " --steps init --size " + size + " " +
                                Quote(testsupport::BinPath("basicmend.dll")) + " " + Quote(ini) + " Svc");
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    // Size 4 leaves three characters beside the null, which gives "C:\"; 260 holds the whole
    // folder.
    std::string folder = std::string(size) == "4" ? "C:\\" : "C:\\Prog\\Comp";
    EXPECT_EQ(r.output, "IU_Initialize: 1\r\nfolder: " + folder + "\r\n");
  }
}

// Members are destroyed in reverse order, so log_, declared first, restores the log only after the
// plug-in object, the key and the folders are gone.
class BasicmendLanguageFiles : public ::testing::Test {
 protected:
  LanguageLog log_;
  ScratchDir dir_{"bmini"};
  ScratchDir install_{"bminst"};
  ComponentKey key_{UniqueName("Lang")};
  Plugin plugin_;

  // A fatal failure here keeps the test body from running, so no test goes on without an
  // installation folder.
  void SetUp() override { ASSERT_TRUE(key_.SetFolder(install_.Path())); }
  std::string Read(const std::string& name) {
    std::string bytes;
    // The marker keeps an absent file apart from an empty one, which reads as "".
    if (!ReadFileBytes(install_.File(name), &bytes)) return "(missing)";
    return bytes;
  }
};

TEST_F(BasicmendLanguageFiles, LanguageVariantsAreCopiedAndLogged) {
  const std::string folder = install_.Path();
  // Folder, name and language plus 3 may make at most 260.
  const std::string atLimit(260 - 3 - 3 - folder.size(), 'a');
  // One character more makes the sum 261, so this entry has to be skipped.
  const std::string overLong(atLimit.size() + 1, 'b');
  // An existing target with other content proves that the copy overwrites.
  ASSERT_TRUE(WriteFileBytes(install_.File("strings.dll"), "old strings"));
  ASSERT_TRUE(WriteFileBytes(install_.File("strings.dll.ENU"), "english strings"));
  ASSERT_TRUE(WriteFileBytes(install_.File(atLimit + ".ENU"), "at the limit"));
  ASSERT_TRUE(WriteFileBytes(install_.File("res.dat.ENU"), "english resources"));
  ASSERT_TRUE(WriteFileBytes(install_.File("late.txt.ENU"), "after a gap"));
  // Entry 2 has no source file, entry 3 is too long, and entry 6 is left out so that entry 7 must
  // never be reached.
  std::string ini = WriteIni(dir_, "[PLUGUPD]\nProductLanguage=ENU\n[Svc]\nRegKEy=" + key_.Name() +
                                       "\nLanguageFile1=strings.dll\nLanguageFile2=help.chm\nLanguageFile3=" +
                                       overLong + "\nLanguageFile4=" + atLimit +
                                       "\nLanguageFile5=res.dat\nLanguageFile7=late.txt\n");

  // The host runs as a process of its own and only the post step is asked for, so copying does not
  // depend on an earlier IU_PreUpdate.
  testsupport::ProcessResult r =
      testsupport::RunProcess(Quote(testsupport::BinPath("iuhost.exe")) + " --steps post " +
                              Quote(testsupport::BinPath("basicmend.dll")) + " " + Quote(ini) + " Svc");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(r.output, "IU_PostUpdate: 1\r\nreboot: 0\r\n");

  EXPECT_EQ(Read("strings.dll"), "english strings");
  // The variant must survive: it is copied, not moved.
  EXPECT_EQ(Read("strings.dll.ENU"), "english strings");
  EXPECT_EQ(Read(atLimit), "at the limit");
  EXPECT_EQ(Read(overLong), "(missing)");
  EXPECT_EQ(Read("res.dat"), "english resources");
  EXPECT_EQ(Read("late.txt"), "(missing)") << "a key after a gap was used";

  std::vector<std::string> lines = log_.Appended();
  // One heading, two lines each for entries 1, 2, 4 and 5, and one for entry 3 make 10. The count
  // is asserted because the checks below index up to lines[9].
  ASSERT_EQ(lines.size(), 10u) << (lines.empty() ? "" : lines[0]);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Copying language specific files \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")))
      << lines[0];
  // Builds the part of a copy line that comes before the result, from source and target path.
  auto copy = [&](const std::string& name) {
    return "File copy " + folder + "\\" + name + ".ENU=>" + folder + "\\" + name + ": ";
  };
  EXPECT_EQ(lines[1], "Copying language file #1: strings.dll");
  // The 10 is the length of "success=1,"; what follows on a successful copy is not compared.
  EXPECT_EQ(lines[2].substr(0, copy("strings.dll").size() + 10), copy("strings.dll") + "success=1,");
  EXPECT_EQ(lines[3], "Copying language file #2: help.chm");
  // Error 2 is ERROR_FILE_NOT_FOUND. A failed copy is logged and the list goes on.
  EXPECT_EQ(lines[4], copy("help.chm") + "success=0, errorcode=2");
  EXPECT_EQ(lines[5], "Copying language file #3: " + overLong);
  // The line for entry 4 follows entry 3 directly, so no copy was even tried for the overlong
  // name.
  EXPECT_EQ(lines[6], "Copying language file #4: " + atLimit);
  EXPECT_EQ(lines[7].substr(0, copy(atLimit).size() + 10), copy(atLimit) + "success=1,");
  EXPECT_EQ(lines[8], "Copying language file #5: res.dat");
  EXPECT_EQ(lines[9].substr(0, copy("res.dat").size() + 10), copy("res.dat") + "success=1,");
}

TEST_F(BasicmendLanguageFiles, TheLanguageIsCutToThreeCharacters) {
  ASSERT_TRUE(WriteFileBytes(install_.File("strings.dll.ENU"), "english"));
  // With both variants present, the content of the target tells which name was used: uncut, "ENUS"
  // would bring in "wrong".
  ASSERT_TRUE(WriteFileBytes(install_.File("strings.dll.ENUS"), "wrong"));
  std::string ini = WriteIni(dir_, "[PLUGUPD]\nProductLanguage=ENUS\n[Svc]\nRegKEy=" + key_.Name() +
                                       "\nLanguageFile1=strings.dll\n");
  ASSERT_TRUE(plugin_.Loaded());
  int flag = 0;
  EXPECT_EQ(plugin_.PostUpdate(ini.c_str(), "Svc", &flag), 1);
  EXPECT_EQ(Read("strings.dll"), "english");
  // A copied language file does not ask for a reboot, so the flag keeps its 0.
  EXPECT_EQ(flag, 0);
}

// Without a folder or a language nothing is copied and nothing logged.
TEST_F(BasicmendLanguageFiles, NothingIsCopiedWithoutFolderOrLanguage) {
  struct Case {
    const char* what;
    std::string ini;
  };
  const std::string files = "LanguageFile1=strings.dll\n";
  // Each case takes away one condition and leaves the rest valid. The third shows that the
  // language counts only in [PLUGUPD], not in the section passed to the call.
  const Case cases[] = {
      {"no language", "[Svc]\nRegKEy=" + key_.Name() + "\n" + files},
      {"empty language", "[PLUGUPD]\nProductLanguage=\n[Svc]\nRegKEy=" + key_.Name() + "\n" + files},
      {"language in the host's section", "[Svc]\nProductLanguage=ENU\nRegKEy=" + key_.Name() + "\n" + files},
      {"no component key", "[PLUGUPD]\nProductLanguage=ENU\n[Svc]\n" + files},
      {"missing component key",
       "[PLUGUPD]\nProductLanguage=ENU\n[Svc]\nRegKEy=" + UniqueName("Nope") + "\n" + files},
  };
  // The source is there in every case, so a missing target can only come from the ini settings.
  ASSERT_TRUE(WriteFileBytes(install_.File("strings.dll.ENU"), "english"));
  ASSERT_TRUE(plugin_.Loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string ini = WriteIni(dir_, c.ini);
    int flag = 0;
    // Having nothing to copy still counts as success.
    EXPECT_EQ(plugin_.PostUpdate(ini.c_str(), "Svc", &flag), 1);
    EXPECT_EQ(Read("strings.dll"), "(missing)");
    // The comparison goes back to the start of the test, so a line logged by an earlier case would
    // show up here too.
    EXPECT_TRUE(log_.Appended().empty());
    EXPECT_EQ(flag, 0);
  }
}

}  // namespace
