// basicmend's exports as the host sees them, and the calls that need no
// service and no registry value.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "guarded_buffer.h"
#include "test_service.h"

using namespace bmtest;
using testsupport::ScratchDir;

namespace {

// Both checks of the failure text compare with this literal; its 32 characters decide which sizes
// below are an exact fit.
constexpr const char* kText = "Error information not available.";

// The number after @ in a stdcall name is the argument size in bytes, so @16 stands for four
// 4-byte arguments. A lookup by such a name has to give null, with or without the leading
// underscore.
TEST(BasicmendExports, AreTheFourUndecoratedNames) {
  Plugin plugin;
  ASSERT_TRUE(plugin.Loaded());
  for (const char* decorated : {"IU_Initialize@16", "_IU_Initialize@16", "IU_PreUpdate@8", "IU_PostUpdate@12",
                                "IU_GetLastError@8"})
    EXPECT_EQ(plugin.Export(decorated), nullptr) << decorated;
}

using testsupport::Guarded;

TEST(BasicmendGetLastError, CopiesItsTextCutToTheBuffer) {
  struct Case {
    int size;
    std::string content;  // all `size` bytes afterwards
  };
  const std::string text = kText;  // 32 characters
  // With 33 bytes the 32 characters and the null just fit; with 32 the last character gives way to
  // the null. At 256 the 223 bytes after the null must keep their '#' fill.
  const Case cases[] = {
      {256, text + '\0' + std::string(256 - 33, '#')},
      {33, text + '\0'},
      {32, text.substr(0, 31) + '\0'},
      {6, std::string("Error") + '\0'},
      {1, std::string(1, '\0')},
      {0, ""},
  };
  Plugin plugin;
  ASSERT_TRUE(plugin.Loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Guarded buffer(static_cast<size_t>(c.size));
    // The call returns the caller's own pointer, even for size 0, where nothing is written.
    EXPECT_EQ(plugin.GetLastErrorText(buffer.data(), c.size), buffer.data());
    EXPECT_EQ(buffer.Content(), c.content);
    EXPECT_TRUE(buffer.GuardsIntact());
  }
}

TEST(BasicmendGetLastError, ASizeOfZeroWritesNothing) {
  Plugin plugin;
  ASSERT_TRUE(plugin.Loaded());
  Guarded buffer(0);
  plugin.GetLastErrorText(buffer.data(), 0);
  EXPECT_TRUE(buffer.GuardsIntact()) << "wrote before or after the buffer";
}

TEST(BasicmendInitialize, FailsWithoutAComponentKeyAndLeavesTheBuffer) {
  ScratchDir dir("bmini");
  Plugin plugin;
  ASSERT_TRUE(plugin.Loaded());
  // Three ways to end up without a key name: the entry is absent, it is empty, or it stands in a
  // section other than the one passed in.
  for (const char* content : {"[Svc]\nStopService1=x\n", "[Svc]\nRegKEy=\n", "[Other]\nRegKEy=Comp\n"}) {
    SCOPED_TRACE(content);
    std::string ini = WriteIni(dir, content);
    Guarded buffer(64);
    EXPECT_EQ(plugin.Initialize(ini.c_str(), "Svc", buffer.data(), 64), 0);
    // Even a lone terminating null would show here, since all 64 bytes must still hold the fill.
    EXPECT_EQ(buffer.Content(), std::string(64, '#'));
    // The text does not depend on what happened before.
    char text[64];
    EXPECT_STREQ(plugin.GetLastErrorText(text, sizeof(text)), kText);
  }
}

TEST(BasicmendInitialize, ThroughTheHostReportsTheFailureText) {
  ScratchDir dir("bmini");
  std::string ini = WriteIni(dir, "[Svc]\n");
  testsupport::ProcessResult r = testsupport::RunProcess(
      testsupport::Quote(testsupport::BinPath("iuhost.exe")) + " --steps init --error-size 6 " +
      testsupport::Quote(testsupport::BinPath("basicmend.dll")) + " " + testsupport::Quote(ini) + " Svc");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 1u) << r.output;
  // An error size of 6 leaves room for five characters and the null, hence "Error". The host turns
  // the failed initialization into exit code 1.
  EXPECT_EQ(r.output, "IU_Initialize: 0\r\nfolder: (unchanged)\r\nIU_GetLastError: Error\r\n");
}

}  // namespace
