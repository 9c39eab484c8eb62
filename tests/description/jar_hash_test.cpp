// Add and the Hash of the Jar: a sha256 Hash is checked against the Jar at
// packing time, /Hash:sha256 has it computed, any other Hash is stored as
// given. Run through the handler in a process of its own.
#include <gtest/gtest.h>

#include "description/config_xml_handler.h"
#include "paths.h"
#include "process.h"
#include "test_files.h"

using desctest::Description;
using desctest::FileText;
using testsupport::Quote;
using testsupport::WriteFileBytes;

namespace {

const char kIni[] = "[General]\r\nID=KB-100\r\n[Product]\r\nProductOID=1.3.6.1.4.1.7193.2\r\nVerMin=8\r\nVerMax=9\r\n";
// sha256sum of the three bytes "jar".
const char kJarHash[] = "sha256:0163f1eea7894350060624d315234d40c508ab251ba121714e234503045faadd";
const char kZeroHash[] = "sha256:0000000000000000000000000000000000000000000000000000000000000000";

class JarHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFileBytes(config_, Description("", "")));
    ASSERT_TRUE(WriteFileBytes(jar_, "jar"));
    ASSERT_TRUE(WriteFileBytes(ini_, kIni));
    ASSERT_TRUE(CopyFileA(testsupport::BinPath("description_helper.exe").c_str(), helper_.c_str(), FALSE));
  }
  testsupport::ProcessResult Add(const std::string& jar, const std::string& hash) const {
    return testsupport::RunProcess(Quote(helper_) + " Add /ConfigXml:" + Quote(config_) + " /Jar:" +
                                   Quote(jar) + " /HotFixIni:" + Quote(ini_) + " /Hash:" + hash);
  }
  std::string StoredHash() const {
    HotFixList list;
    EXPECT_TRUE(ConfigXmlHandler::ReadHotFixList(config_, list));
    return list.size() == 1 ? list[0].Hash : "<" + std::to_string(list.size()) + " entries>";
  }
  testsupport::ScratchDir dir_{"jarhash"};
  std::string config_ = dir_.File("config.xml");
  std::string jar_ = dir_.File("a.jar");
  std::string ini_ = dir_.File("hotfix.ini");
  std::string helper_ = dir_.File("description_helper.exe");
};

TEST_F(JarHashTest, StoresTheHashItChecksOrComputes) {
  std::string upper = kJarHash;
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  const std::string hashed = "hashed hotfix jar file " + jar_ + ": " + kJarHash + "\r\n";
  const std::string verified = "verified hotfix jar file " + jar_ + ": " + kJarHash + "\r\n";
  const struct {
    const char* what;
    std::string given;
    std::string stored;
    std::string output;
  } cases[] = {
      {"computed", "sha256", kJarHash, hashed},
      {"computed, word in capitals", "SHA256", kJarHash, hashed},
      {"verified, as given", kJarHash, kJarHash, verified},
      {"verified, capital hex kept", upper, upper, verified},
      {"opaque, never checked", "0123abcd", "0123abcd", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFileBytes(config_, Description("", "")));
    testsupport::ProcessResult r = Add(jar_, c.given);
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(StoredHash(), c.stored);
  }
}

TEST_F(JarHashTest, RefusesAJarThatDoesNotMatchOrCannotBeRead) {
  const std::string folder = dir_.File("a folder");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  const struct {
    const char* what;
    std::string jar;
    std::string hash;
    std::string message;  // the printed text begins with it
  } cases[] = {
      {"mismatch", jar_, kZeroHash,
       "hotfix jar file does not match /Hash: " + jar_ + ": expected " + kZeroHash + ", found " + kJarHash + "\r\n"},
      {"Jar unreadable, computed", folder, "sha256", "cannot read hotfix jar file to hash it: " + folder + " (error "},
      {"Jar unreadable, verified", folder, kJarHash, "cannot read hotfix jar file to hash it: " + folder + " (error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Description("", "");
    ASSERT_TRUE(WriteFileBytes(config_, before));
    testsupport::ProcessResult r = Add(c.jar, c.hash);
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(r.output.substr(0, c.message.size()), c.message);
    EXPECT_EQ(FileText(config_), before);
  }
}

}  // namespace
