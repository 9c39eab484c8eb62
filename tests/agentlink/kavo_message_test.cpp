/*
 * Exercises the wrapper around a bus message and the guard that turns binding failures into result
 * codes. The message tests create a message in a fake agent, wrap its handle and inject failures
 * by function name to see what the wrapper reports. The guard tests throw BindingFailure by hand
 * or bind a record whose library does not exist. An Agent must be built before a message call,
 * because its constructor fills the slots those calls go through.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "agentlink/core/agent_api.h"
#include "agentlink/core/delay_load.h"
#include "fake_agent.h"
#include "agentlink/core/kavo_message.h"

namespace {

TEST(KavoMessageTest, ViewOfAReceivedMessage) {
  fake::Agent agent;
  HANDLE handle = agent.NewMessage(0x11, "data", "1.3.6.1.4.1.7193.11.1.15");
  KavoMessage message(handle, 0x11);
  EXPECT_EQ(message.GetId(), 0x11u);
  EXPECT_EQ(message.GetDataSize(), 4);
  EXPECT_EQ(message.GetResponseSize(), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(message.GetDataPtr()), 4), "data");
  EXPECT_EQ(message.GetSenderOid(), "1.3.6.1.4.1.7193.11.1.15");

  // The same wrapper has to show the new response, going from size 0 to 6, so a size remembered
  // from construction would not do.
  EXPECT_TRUE(message.SetResponse("answer", 6));
  EXPECT_EQ(message.GetResponseSize(), 6);
  EXPECT_EQ(agent.Find(handle)->response, "answer");
  EXPECT_EQ(std::string(static_cast<const char*>(message.GetResponsePtr()), 6), "answer");

  // A refused update keeps the size at 6, in step with the stored answer, and does not take on the
  // 2 bytes offered.
  agent.fail["KAVOSetResponseData"] = 0x84000002;
  EXPECT_FALSE(message.SetResponse("xy", 2));
  EXPECT_EQ(message.GetResponseSize(), 6);
  EXPECT_EQ(agent.OpenObjects(), 1);  // only the message: the sender OID object is closed
}

TEST(KavoMessageTest, SizeQueryFailureCannotBeWrapped) {
  for (const char* failing : {"KAVOGetMessageDataSize", "KAVOGetResponseDataSize"}) {
    SCOPED_TRACE(failing);
    fake::Agent agent;
    agent.fail[failing] = -1;
    HANDLE handle = agent.NewMessage(0x11, "data");
    EXPECT_THROW(KavoMessage(handle, 0x11), IKavoMessage::Except);
    EXPECT_FALSE(agent.Called("KAVODeleteMessage"));  // the bus owns the message
  }
}

// The length query counts the terminator and must give 1 to 255, so texts of
// up to 254 characters are taken.
TEST(KavoMessageTest, SenderOidLongerThanTheBufferIsEmpty) {
  struct Case {
    size_t length;
    bool kept;
  };
  // With the terminator, 254 characters give 255 and are kept, while 255 give 256 and read as
  // empty. At length 0 both outcomes are the empty text, so that flag changes nothing.
  for (Case c : {Case{0, false}, Case{1, true}, Case{254, true}, Case{255, false}, Case{256, false}}) {
    SCOPED_TRACE(c.length);
    fake::Agent agent;
    std::string sender(c.length, '1');
    HANDLE handle = agent.NewMessage(0x11, "", sender);
    KavoMessage message(handle, 0x11);
    EXPECT_EQ(message.GetSenderOid(), c.kept ? sender : "");
  }
  fake::Agent agent;
  HANDLE handle = agent.NewMessage(0x11, "", "1.2");
  KavoMessage message(handle, 0x11);
  // Injected after wrapping: the sender is fetched when asked for, so its failure gives an empty
  // text and no exception.
  agent.fail["KAVOGetSender"] = 0x84000002;
  EXPECT_EQ(message.GetSenderOid(), "");
  EXPECT_EQ(agent.OpenObjects(), 1);
}

TEST(GuardedLibraryCallTest, BindingFailuresBecomeResults) {
  struct Case {
    DWORD code;
    int expected;
    bool functionCopied;
  };
  for (Case c : {Case{kDelayLoadModNotFound, 1, false}, Case{kDelayLoadProcNotFound, 2, true},
                 Case{kDelayLoadInvalidRecord, 3, false}}) {
    SCOPED_TRACE(c.code);
    // Zeroed so that functionName reads as empty in the cases where the guard does not write it.
    DelayLoadInfo info{};
    int result = GuardedLibraryCall([&] { throw BindingFailure(c.code, "KAVO32.dll", "KAVOInitialize", 126); }, &info);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(info.result, c.expected);
    EXPECT_STREQ(info.libraryName, "KAVO32.dll");
    EXPECT_STREQ(info.functionName, c.functionCopied ? "KAVOInitialize" : "");
    // The info pointer is optional; without it the result code is the same.
    EXPECT_EQ(GuardedLibraryCall([&] { throw BindingFailure(c.code, "x", "y", 0); }, nullptr), c.expected);
  }
}

TEST(GuardedLibraryCallTest, LongNamesAreCutAndTerminated) {
  DelayLoadInfo info;
  // Filling with 'z' exposes a missing terminator: the text read back would run on past 31 or 1023
  // characters.
  std::memset(&info, 'z', sizeof info);
  std::string library(40, 'L'), function(2000, 'F');
  EXPECT_EQ(GuardedLibraryCall([&] { throw BindingFailure(kDelayLoadProcNotFound, library, function, 0); }, &info), 2);
  EXPECT_EQ(std::string(info.libraryName), std::string(31, 'L'));
  EXPECT_EQ(std::string(info.functionName), std::string(1023, 'F'));
}

TEST(GuardedLibraryCallTest, CompletedCallLeavesInfoAndOtherExceptionsPass) {
  DelayLoadInfo info{};
  // 77 is a marker: a completed call returns 0 but must not write that 0 into info.
  info.result = 77;
  bool ran = false;
  EXPECT_EQ(GuardedLibraryCall([&] { ran = true; }, &info), 0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(info.result, 77);
  EXPECT_THROW(GuardedLibraryCall([] { throw std::runtime_error("other"); }, &info), std::runtime_error);
}

TEST(GuardedLibraryCallTest, InvalidBindingRecordThrowsItsCode) {
  static DelayLoadedLibrary library{"NOSUCH.dll", &LoadAgentLibrary, nullptr};
  static const DelayImport invalid{&library, "Anything", 0, false};
  try {
    BindDelayImport(invalid);
    FAIL() << "no failure";
  } catch (const BindingFailure& failure) {
    EXPECT_EQ(failure.code, kDelayLoadInvalidRecord);
    EXPECT_EQ(failure.library, "NOSUCH.dll");
    EXPECT_EQ(failure.function, "Anything");
  }
  // Only the last field differs from the record above. This one gets as far as loading the
  // library, so the code changes from invalid record to module not found.
  static const DelayImport missing{&library, "Anything", 0, true};
  try {
    BindDelayImport(missing);
    FAIL() << "no failure";
  } catch (const BindingFailure& failure) {
    EXPECT_EQ(failure.code, kDelayLoadModNotFound);
  }
  EXPECT_EQ(library.module, nullptr);
}

}  // namespace
