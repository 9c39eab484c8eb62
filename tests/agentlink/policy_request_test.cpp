// The request layer against the in-process fake agent.
#include <gtest/gtest.h>

#include <cstring>

#include "agentlink/core/agent_api.h"
#include "fake_agent.h"
#include "agentlink/core/policy_request.h"

namespace {

// The raw bytes of a policy status, as an answer carries them. The explicit length matters:
// Status(0) is four zero bytes, which a plain C string would turn into an empty answer.
std::string Status(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Calls the request functions directly with a registered module handle, without the plug-in above
// them. By default the fake agent answers from agent.store; AnswerWith replaces that with a fixed
// answer, and agent.fail makes a named library function return a chosen status. OpenObjects() then
// shows whether a request released its messages and variables.
class PolicyRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    PolicyApiInitialize(nullptr);
    // A fatal failure in SetUp keeps the test body from running, so no test works with a null
    // module by accident.
    ASSERT_EQ(KAVORegisterModule(&module, nullptr), kKavoOk);
  }
  // A variable for `oid`, as ReadPolicyVar would make it before the get.
  HANDLE NewVar(const char* oid) {
    HANDLE var = nullptr;
    EXPECT_EQ(PlxCreatePolicyVar(&var), 0);
    EXPECT_EQ(PlxSetOID(var, oid), 0);
    // The caller owns the handle and has to pass it to PlxClose.
    return var;
  }
  // Answers every send with `status` and `response`.
  void AnswerWith(DWORD status, std::string response) {
    // Captures by copy, because the handler runs long after this function has returned. It does
    // not look at the store, so stored values have no effect while it is set.
    agent.onSend = [status, response](const std::string&, fake::Message& m) {
      m.response = response;
      return status;
    };
  }
  fake::Agent agent;
  HANDLE module = nullptr;
};

TEST_F(PolicyRequest, GetFillsTheVariableFromTheAnswer) {
  agent.store["1.3.6.1.4.1.7193.5.2.1"] = fake::Value::Str("8.0.1.5");
  HANDLE var = NewVar("1.3.6.1.4.1.7193.5.2.1");
  EXPECT_EQ(PolicyGet(module, var), 0);
  char text[32] = {};
  EXPECT_EQ(PlxGetStringA(var, text, sizeof text), 0);
  EXPECT_STREQ(text, "8.0.1.5");
  // The request is addressed to the policy manager's OID; the OID of the wanted variable travels
  // inside the package.
  EXPECT_EQ(agent.Count("send 24030001 1.3.6.1.4.1.7193.11.1.15"), 1);
  PlxClose(var);
  // With the variable closed nothing else is open, so the request has deleted its message itself.
  EXPECT_EQ(agent.OpenObjects(), 0);
}

TEST_F(PolicyRequest, GetAnswersThatAreNotAValue) {
  struct Case {
    const char* name;
    DWORD busStatus;
    std::string answer;
    LONG expected;
  };
  // The bus status is judged first and has to be exactly kKavoOk; otherwise it is the result, even
  // if the answer holds status 0. Next the answer needs at least the 4 bytes of a policy status,
  // so "abc" is too short. A policy status other than 0 is then returned as it is: -508 is
  // kPolicyNoSuchVariable, while -77 passes through unnamed.
  const Case cases[] = {
      {"3-byte answer", kKavoOk, "abc", kPolicyShortAnswer},
      {"empty answer", kKavoOk, "", kPolicyShortAnswer},
      {"success bits but not plain success", 0x04000001, Status(0), 0x04000001},
      {"time-out", 0x84000006, Status(0), static_cast<LONG>(0x84000006)},
      {"status of a missing variable", kKavoOk, Status(-508), kPolicyNoSuchVariable},
      {"other policy status", kKavoOk, Status(-77), -77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith(c.busStatus, c.answer);
    agent.calls.clear();
    HANDLE var = NewVar("1.3.6.1.4.1.7193.5.2.1");
    EXPECT_EQ(PolicyGet(module, var), c.expected);
    // Without a good status there is no package behind it, so unpacking must not be tried.
    EXPECT_FALSE(agent.Called("BndUnpackPolicyGetPackage"));
    // The message is deleted exactly once on these failure paths too.
    EXPECT_EQ(agent.Count("KAVODeleteMessage"), 1);
    PlxClose(var);
  }
  EXPECT_EQ(agent.OpenObjects(), 0);
}

TEST_F(PolicyRequest, ReadPolicyVarClosesItsVariableOnFailure) {
  // A non-null start value shows that the failing call sets the handle to null.
  HANDLE var = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(ReadPolicyVar(module, "1.3.6.1.4.1.7193.5.2.1", &var), kPolicyNoSuchVariable);
  EXPECT_EQ(var, nullptr);
  EXPECT_EQ(agent.OpenObjects(), 0);

  agent.store["1.3.6.1.4.1.7193.5.2.1"] = fake::Value::Int(4);
  EXPECT_EQ(ReadPolicyVar(module, "1.3.6.1.4.1.7193.5.2.1", &var), 0);
  ASSERT_NE(var, nullptr);
  // On success the one object left is the variable, which now belongs to the caller.
  EXPECT_EQ(agent.OpenObjects(), 1);
  PlxClose(var);
}

TEST_F(PolicyRequest, SetAnswers) {
  struct Case {
    const char* name;
    DWORD busStatus;
    std::string answer;
    LONG expected;
  };
  // A set answer must be exactly 4 bytes: 8 bytes are refused even though they begin with status
  // 0. As with a get, a bus status other than kKavoOk is returned without looking at the answer.
  const Case cases[] = {
      {"4-byte status 0", kKavoOk, Status(0), 0},
      {"4-byte status -508", kKavoOk, Status(-508), kPolicyNoSuchVariable},
      {"8-byte answer", kKavoOk, Status(0) + Status(0), kPolicyBadSetAnswer},
      {"no answer", kKavoOk, "", kPolicyBadSetAnswer},
      {"success bits but not plain success", 0x04000001, Status(0), 0x04000001},
      {"no module under the OID", 0x84000005, Status(0), static_cast<LONG>(0x84000005)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith(c.busStatus, c.answer);
    agent.calls.clear();
    HANDLE var = NewVar("1.3.6.1.4.1.7193.25.1.30.30");
    EXPECT_EQ(PolicySet(module, var), c.expected);
    EXPECT_EQ(agent.Count("send 24030002 1.3.6.1.4.1.7193.11.1.15"), 1);
    // The packed set request is memory from the binding library, freed once whatever the answer
    // was.
    EXPECT_EQ(agent.Count("BndFreeMemory"), 1);
    EXPECT_EQ(agent.Count("KAVODeleteMessage"), 1);
    PlxClose(var);
  }
}

TEST_F(PolicyRequest, SetPackageFailureSendsNothing) {
  // The status of the failed packing comes back unchanged, and the request ends before a message
  // is sent.
  agent.fail["BndCreatePolicySetPackage"] = -10;
  HANDLE var = NewVar("1.3.6.1.4.1.7193.25.1.30.30");
  EXPECT_EQ(PolicySet(module, var), -10);
  EXPECT_FALSE(agent.Called("send"));
  PlxClose(var);
}

// Three outcomes: a readable integer is stored; a variable that was fetched but is no integer
// stores the default; a failed fetch leaves the caller's value alone.
TEST_F(PolicyRequest, ReadPolicyIntDefaultsOnlyWhenTheValueIsUnreadable) {
  agent.store["1.1"] = fake::Value::Int(17);
  agent.store["1.2"] = fake::Value::Str("text");
  LONG value = 5;
  EXPECT_EQ(ReadPolicyInt(module, "1.1", &value, -1), 0);
  EXPECT_EQ(value, 17);
  // Set back to 5 before each read, so that a value left over from the previous one cannot pass
  // for a result.
  value = 5;
  EXPECT_EQ(ReadPolicyInt(module, "1.2", &value, -1), -6);  // PlxGetInt's status
  EXPECT_EQ(value, -1);
  value = 5;
  EXPECT_EQ(ReadPolicyInt(module, "1.3", &value, -1), kPolicyNoSuchVariable);
  // Neither the default -1 nor a value was written. A caller that wants a fallback for a missing
  // variable has to set it before the call.
  EXPECT_EQ(value, 5);
  EXPECT_EQ(agent.OpenObjects(), 0);
}

TEST_F(PolicyRequest, ReadPolicyTextAndItsDefault) {
  agent.store["1.1"] = fake::Value::Str("abcdef");
  struct Case {
    const char* name;
    const char* oid;
    DWORD size;
    const char* defaultText;
    LONG expected;
    const char* text;
  };
  // The default replaces a missing variable but not a value that fails to fit: "abcdef" with size
  // 4 leaves the buffer alone. The size includes the terminating zero, so "dflt" fits in 5, while
  // 3 leaves room for "df" and turns the result into kPlxBufferTooSmall. With size 0 nothing is
  // written. A default that fits still returns kPolicyNoSuchVariable, so the caller can tell it
  // from a read value.
  const Case cases[] = {
      {"read", "1.1", 16, "dflt", 0, "abcdef"},
      {"buffer too small for the value", "1.1", 4, "dflt", kPlxBufferTooSmall, "xxxxxxxxxxx"},
      {"missing, default fits", "1.9", 16, "dflt", kPolicyNoSuchVariable, "dflt"},
      {"missing, default cut", "1.9", 3, "dflt", kPlxBufferTooSmall, "df"},
      {"missing, default exactly fills", "1.9", 5, "dflt", kPolicyNoSuchVariable, "dflt"},
      {"size 0", "1.9", 0, "dflt", kPlxBufferTooSmall, "xxxxxxxxxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[12];
    // Eleven x and a terminator: an untouched buffer compares equal to the text of x in the cases
    // above.
    std::memset(buffer, 'x', sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    EXPECT_EQ(ReadPolicyText(module, c.oid, buffer, c.size, c.defaultText, false), c.expected);
    EXPECT_STREQ(buffer, c.text);
  }
  wchar_t wide[8];
  // The size counts characters, not bytes: L"wide" with its terminator is 5 characters but 10
  // bytes on Windows, and it must not be cut at 8. The last argument selects the wide form.
  EXPECT_EQ(ReadPolicyText(module, "1.9", wide, 8, L"wide", true), kPolicyNoSuchVariable);
  EXPECT_STREQ(wide, L"wide");
  EXPECT_EQ(agent.OpenObjects(), 0);
}

TEST_F(PolicyRequest, WritePolicyInt) {
  // The variable is not in the store beforehand; the set creates it.
  EXPECT_EQ(WritePolicyInt(module, "1.3.6.1.4.1.7193.5.7", 42), 0);
  ASSERT_EQ(agent.store.count("1.3.6.1.4.1.7193.5.7"), 1u);
  EXPECT_EQ(agent.store["1.3.6.1.4.1.7193.5.7"].i, 42);

  agent.calls.clear();
  agent.fail["PlxSetValue"] = -5;
  EXPECT_EQ(WritePolicyInt(module, "1.3.6.1.4.1.7193.5.8", 1), -5);
  EXPECT_FALSE(agent.Called("send"));
  // The value goes into the variable before the OID does, so a failing PlxSetValue ends the write
  // before PlxSetOID is reached. The variable is closed all the same.
  EXPECT_FALSE(agent.Called("PlxSetOID"));
  EXPECT_EQ(agent.OpenObjects(), 0);
}

TEST_F(PolicyRequest, SendToPolicyManagerNeedsPlainSuccess) {
  // The top bits of this status mean success, yet a send counts as done only with kKavoOk itself.
  AnswerWith(0x04000001, "");
  HANDLE answer = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(SendToPolicyManager(module, POLICY_UNSUBSCRIBE_REQUEST, nullptr, 0, &answer), 0x04000001);
  // After a failure there is no message to hand out: the pointer is cleared and the message
  // already deleted.
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(agent.Count("KAVODeleteMessage"), 1);
  EXPECT_FALSE(agent.Called("KAVOSetMessageData"));  // no data for a count of 0

  AnswerWith(kKavoOk, "xy");
  EXPECT_EQ(SendToPolicyManager(module, POLICY_SUBSCRIBE_REQUEST, "abcd", 4, &answer), 0);
  // On success the caller receives the message, with the request data and the response still in
  // it, and has to delete it.
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(agent.Find(answer)->data, "abcd");
  EXPECT_EQ(agent.Find(answer)->response, "xy");
  KAVODeleteMessage(answer);
}

// Only an error status of the data copy stops a request; a success status
// with other bits set is still success.
TEST_F(PolicyRequest, MessageDataStatus) {
  struct Case {
    DWORD copyStatus;
    LONG expected;
    bool sent;
  };
  // The first status is a success with extra bits and is not passed on: the expected result is 0.
  // The second has the error bits set, so it is returned and nothing is sent. This is looser than
  // the rule for the send status, where 0x04000001 is a failure.
  for (Case c : {Case{0x04000001, 0, true}, Case{0x84000002, static_cast<LONG>(0x84000002), false}}) {
    SCOPED_TRACE(c.copyStatus);
    // Four bytes of status 0, because PolicySet takes no other length as an answer.
    AnswerWith(kKavoOk, Status(0));
    agent.calls.clear();
    agent.fail["KAVOSetMessageData"] = c.copyStatus;
    EXPECT_EQ(SendToPolicyManager(module, POLICY_SUBSCRIBE_REQUEST, "abcd", 4, nullptr), c.expected);
    EXPECT_EQ(agent.Called("send 24030005"), c.sent);
    HANDLE var = NewVar("1.3.6.1.4.1.7193.25.1.30.30");
    EXPECT_EQ(PolicySet(module, var), c.expected);
    EXPECT_EQ(agent.Called("send 24030002"), c.sent);
    PlxClose(var);
    AlertRecord record;
    // Alerts report a DWORD bus status where the policy calls use LONG, hence the cast of the
    // expected value.
    EXPECT_EQ(SendAlertRecord(module, &record, 2000, kAlertSendAndWait),
              c.sent ? kKavoOk : static_cast<DWORD>(c.expected));
    EXPECT_EQ(agent.Called("send 24060000"), c.sent);
    // One message for each of the three requests, deleted whether or not it was sent.
    EXPECT_EQ(agent.Count("KAVODeleteMessage"), 3);
  }
  EXPECT_EQ(agent.OpenObjects(), 0);
}

// A messaging library without the delete function: the request still gives
// its answer instead of ending the process from a destructor.
TEST_F(PolicyRequest, MissingDeleteFunctionDoesNotEndTheProcess) {
  agent.store["1.3.6.1.4.1.7193.5.2.1"] = fake::Value::Str("8.0.1.5");
  // The real result is known before the message is deleted. An exception leaving a destructor
  // would end the process, so the missing function must go unnoticed there.
  FAKE_MISSING("KAVO32.dll", KAVODeleteMessage);
  HANDLE var = NewVar("1.3.6.1.4.1.7193.5.2.1");
  EXPECT_EQ(PolicyGet(module, var), 0);
  char text[32] = {};
  EXPECT_EQ(PlxGetStringA(var, text, sizeof text), 0);
  EXPECT_STREQ(text, "8.0.1.5");
  // A request without a variable takes the same path through the deletion. Open objects are not
  // counted here, since the messages cannot be deleted.
  EXPECT_EQ(PolicyUnsubscribeAll(module), 0);
  PlxClose(var);
}

// A function that the loaded library lacks ends a request with the binding
// failure; whatever the request had opened is closed or freed on the way out.
TEST(PolicyRequestBinding, AFunctionMissingMidRequestLeavesNothingOpen) {
  // Being constexpr, it can be used in the lambdas below without a capture. A capture would stop
  // them from converting to the plain function pointers in Case.
  constexpr const char* kOid = "1.3.6.1.4.1.7193.5.2.1";
  struct Case {
    const char* name;
    void (*breakIt)();
    void (*run)(HANDLE module);
    const char* freed;  // a call that must still be made; null for none
  };
  const Case cases[] = {
      {"ReadPolicyVar without PlxSetOID", [] { FAKE_MISSING("ZORTAPI.dll", PlxSetOID); },
       [](HANDLE module) {
         HANDLE var = nullptr;
         ReadPolicyVar(module, kOid, &var);
       },
       nullptr},
      {"ReadPolicyInt without PlxGetInt", [] { FAKE_MISSING("ZORTAPI.dll", PlxGetInt); },
       [](HANDLE module) {
         LONG value = 0;
         ReadPolicyInt(module, kOid, &value, -1);
       },
       nullptr},
      {"ReadPolicyText without PlxGetStringA", [] { FAKE_MISSING("ZORTAPI.dll", PlxGetStringA); },
       [](HANDLE module) {
         char text[16];
         ReadPolicyText(module, kOid, text, sizeof text, "", false);
       },
       nullptr},
      {"WritePolicyInt without PlxSetValue", [] { FAKE_MISSING("ZORTAPI.dll", PlxSetValue); },
       [](HANDLE module) { WritePolicyInt(module, kOid, 5); }, nullptr},
      {"PolicyGet without KAVOGetResponseData", [] { FAKE_MISSING("KAVO32.dll", KAVOGetResponseData); },
       [](HANDLE module) {
         // PolicyGet is reached through ReadPolicyVar, so the failure strikes with both a variable
         // and a message open.
         HANDLE var = nullptr;
         ReadPolicyVar(module, kOid, &var);
       },
       "KAVODeleteMessage"},
      {"PolicySet without KAVOSendMessage", [] { FAKE_MISSING("KAVO32.dll", KAVOSendMessage); },
       [](HANDLE module) { WritePolicyInt(module, kOid, 5); }, "BndFreeMemory"},
      {"an alert without KAVOSetMessageData", [] { FAKE_MISSING("KAVO32.dll", KAVOSetMessageData); },
       [](HANDLE module) {
         AlertRecord record;
         SendAlertRecord(module, &record, 2000, kAlertSendAndWait);
       },
       nullptr},
      {"an alert without KAVOPostMessage", [] { FAKE_MISSING("KAVO32.dll", KAVOPostMessage); },
       [](HANDLE module) {
         AlertRecord record;
         // Posting is the mode that calls KAVOPostMessage; with kAlertSendAndWait the missing
         // function would not be noticed.
         SendAlertRecord(module, &record, 2000, kAlertPost);
       },
       "KAVODeleteMessage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent for each case gives it an empty call log and a store of its own, which is why
    // this test does not use the fixture.
    fake::Agent agent;
    agent.store[kOid] = fake::Value::Int(4);
    PolicyApiInitialize(nullptr);
    HANDLE module = nullptr;
    ASSERT_EQ(KAVORegisterModule(&module, nullptr), kKavoOk);
    // Comes after the registration, so that the setup itself still runs with the complete library.
    c.breakIt();
    // The exception does leave the request layer. The plug-in's own calls report the same failure
    // as false or -1 instead.
    EXPECT_THROW(c.run(module), BindingFailure);
    EXPECT_EQ(agent.OpenObjects(), 0) << "objects left open";
    if (c.freed != nullptr) {
      EXPECT_TRUE(agent.Called(c.freed));
    }
  }
}

TEST_F(PolicyRequest, SubscribeAndUnsubscribe) {
  HANDLE oid = nullptr;
  ASSERT_EQ(PlxCreatePolicyOID("1.3.6.1.4.1.7193.5.3", &oid), 0);
  EXPECT_EQ(PolicySubscribe(module, oid), 0);
  ASSERT_EQ(agent.subscriptions.size(), 1u);
  // The OID reaches the agent packed in the message data, and the fake has unpacked it again.
  EXPECT_EQ(agent.subscriptions[0], "1.3.6.1.4.1.7193.5.3");

  // With this one status the packed OID still counts as usable and the request goes out; -8 below
  // stops it and is returned.
  agent.fail["BndGetPackedOID"] = -3;  // accepted when subscribing
  agent.calls.clear();
  EXPECT_EQ(PolicySubscribe(module, oid), 0);
  EXPECT_EQ(agent.Count("send 24030005"), 1);
  agent.fail["BndGetPackedOID"] = -8;
  agent.calls.clear();
  EXPECT_EQ(PolicySubscribe(module, oid), -8);
  EXPECT_FALSE(agent.Called("send"));

  EXPECT_EQ(PolicyUnsubscribeAll(module), 0);
  EXPECT_EQ(agent.unsubscribeRequests, 1);
  PlxClose(oid);
}

TEST_F(PolicyRequest, ChangeNoticeWalk) {
  HANDLE oid = nullptr;
  // Made without an OID text: it is a holder that PlxGetNextChange fills.
  ASSERT_EQ(PlxCreatePolicyOID(nullptr, &oid), 0);
  char text[64];

  HANDLE notice = agent.NewMessage(POLICY_CHANGED_NOTICE, fake::Agent::ChangeNotice({"1.3.6.1.4.1.7193.5", "1.2"}));
  PolicyChangeIterator it;
  ASSERT_EQ(PlxGetFirstChange(notice, &it), 0);
  // Each step overwrites the same OID object, so its text has to be read before the next step.
  ASSERT_EQ(PlxGetNextChange(&it, oid), 0);
  ASSERT_EQ(PlxGetOID(oid, text, sizeof text), 0);
  EXPECT_STREQ(text, "1.3.6.1.4.1.7193.5");
  ASSERT_EQ(PlxGetNextChange(&it, oid), 0);
  ASSERT_EQ(PlxGetOID(oid, text, sizeof text), 0);
  EXPECT_STREQ(text, "1.2");
  // The end of the list is reported with the same status as a damaged entry; a loop over the
  // changes simply stops at the first result other than 0.
  EXPECT_EQ(PlxGetNextChange(&it, oid), kPolicyShortAnswer);

  HANDLE empty = agent.NewMessage(POLICY_CHANGED_NOTICE, fake::Agent::ChangeNotice({}));
  // Starting on an empty notice succeeds. The first step, not the start, tells that there are no
  // entries.
  ASSERT_EQ(PlxGetFirstChange(empty, &it), 0);
  EXPECT_EQ(PlxGetNextChange(&it, oid), kPolicyShortAnswer);

  // An entry cut short by the end of the data is not read past the end.
  std::string cut = fake::Agent::ChangeNotice({"1.2.3"});
  // Takes the last two bytes off the only entry, so its stated length reaches beyond the data.
  cut.resize(cut.size() - 2);
  HANDLE truncated = agent.NewMessage(POLICY_CHANGED_NOTICE, cut);
  ASSERT_EQ(PlxGetFirstChange(truncated, &it), 0);
  agent.calls.clear();
  EXPECT_EQ(PlxGetNextChange(&it, oid), kPolicyShortAnswer);
  // The length is checked before the library is given the bytes, so the cut entry is not parsed at
  // all.
  EXPECT_FALSE(agent.Called("BndSetOidFromPackedData"));

  // The data is a well-formed notice; the message id alone makes the call refuse it.
  HANDLE other = agent.NewMessage(POLICY_GET_REQUEST, fake::Agent::ChangeNotice({"1.2"}));
  EXPECT_EQ(PlxGetFirstChange(other, &it), kPolicyNotANotice);

  for (HANDLE m : {notice, empty, truncated, other}) KAVODeleteMessage(m);
  PlxClose(oid);
}

// A text as the alert packs it: a 4-byte length that includes the terminating zero, then the bytes
// with that zero. "1.2" gives length 4, and "" gives length 1 and one zero byte. A null text is
// written as U32(0) instead.
std::string Text(const char* s) {
  uint32_t n = static_cast<uint32_t>(std::strlen(s) + 1);
  return std::string(reinterpret_cast<const char*>(&n), 4) + std::string(s, n);
}
std::string U16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(AlertRecordPacking, FieldsInOrderWithLengthPrefixedTexts) {
  // One ordinary text, one empty and one null, which are packed with the lengths 2, 1 and 0.
  const char* params[] = {"a", "", nullptr};
  AlertRecord record;
  record.tag = kAlertTagWithTrailer;
  record.originOid = "1.2";
  record.originText = "";
  record.alertCode = 0x1234;
  record.severity = 3;
  record.paramCount = 3;
  record.params = params;
  record.extraText4 = "x";
  record.extraValue = 9;
  record.trailer = 0xA1B2C3D4;
  std::vector<uint8_t> packed;
  ASSERT_TRUE(PackAlertRecord(record, packed));
  // The fields follow each other without padding. The lone U32(0) entries are texts the record
  // leaves null: two after the severity, one after the parameters and one after "x". The trailer
  // comes last, and just for tag 46.
  std::string expected = U16(46) + Text("1.2") + Text("") + U16(0x1234) + U16(3) + U32(0) + U32(0) + U16(3) +
                         U32(2) + std::string("a", 2) + U32(1) + std::string(1, '\0') + U32(0) +  // params 1, 0, null
                         U32(0) + U16(9) + Text("x") + U32(0) + U32(0xA1B2C3D4);
  EXPECT_EQ(std::string(packed.begin(), packed.end()), expected);

  // The trailer value is still set in the record, but with tag 42 it is not written.
  record.tag = kAlertTag;
  record.params = nullptr;  // a count without texts is written as 0
  // The vector still holds the previous record; packing replaces its contents and does not append
  // to them.
  ASSERT_TRUE(PackAlertRecord(record, packed));
  std::string plain = U16(42) + Text("1.2") + Text("") + U16(0x1234) + U16(3) + U32(0) + U32(0) + U16(0) + U32(0) +
                      U16(9) + Text("x") + U32(0);
  EXPECT_EQ(std::string(packed.begin(), packed.end()), plain);

  // A tag that is neither 42 nor 46 is refused.
  record.tag = 44;
  EXPECT_FALSE(PackAlertRecord(record, packed));
}

TEST_F(PolicyRequest, SendAlertRecord) {
  AlertRecord record;
  record.originOid = "1.2";
  EXPECT_EQ(SendAlertRecord(module, &record, 2000, kAlertSendAndWait), kKavoOk);
  // Alerts go to an OID of their own, not to the policy manager's, which ends in 15.
  EXPECT_EQ(agent.Count("send 24060000 1.3.6.1.4.1.7193.11.1.18"), 1);
  ASSERT_EQ(agent.alerts.size(), 1u);
  // The record's tag was not set above, so 42 is its default.
  EXPECT_EQ(agent.alerts[0].substr(0, 2), U16(42));

  agent.calls.clear();
  EXPECT_EQ(SendAlertRecord(module, &record, 2000, kAlertPost), kKavoOk);
  // The post mode hands the same message id to the posting function instead of waiting for an
  // answer.
  EXPECT_EQ(agent.Count("post 24060000"), 1);

  struct Case {
    const char* name;
    HANDLE module;
    uint16_t tag;
    int mode;
    DWORD expected;
  };
  // A record that cannot be packed is reported as kKavoNoMemory, whatever the cause. The other
  // cases are a missing module and a mode that is neither of the two known ones; in none of them
  // does a message leave.
  const Case cases[] = {
      {"tag 44", module, 44, kAlertSendAndWait, kKavoNoMemory},
      {"null module", nullptr, 42, kAlertSendAndWait, kKavoInvalidArg},
      {"unknown mode", module, 42, 2, kKavoGeneralError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.calls.clear();
    record.tag = c.tag;
    EXPECT_EQ(SendAlertRecord(c.module, &record, 2000, c.mode), c.expected);
    EXPECT_FALSE(agent.Called("send"));
    EXPECT_FALSE(agent.Called("post"));
  }
  EXPECT_EQ(SendAlertRecord(module, nullptr, 2000, kAlertSendAndWait), kKavoInvalidArg);
  agent.fail["PlxSetOID"] = -5;
  record.tag = 42;
  // The status -5 of the policy library is not passed on, since the caller expects a bus status;
  // it becomes kKavoGeneralError.
  EXPECT_EQ(SendAlertRecord(module, &record, 2000, kAlertSendAndWait), kKavoGeneralError);
  EXPECT_EQ(agent.OpenObjects(), 0);
}

}  // namespace
