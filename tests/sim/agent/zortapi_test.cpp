// ZORTAPI.dll on its own: OID objects, the packed OID, variables and packages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_test_support.h"

using namespace agenttest;

namespace {

// Asks for the length first, which counts the terminating zero, then fetches the text and drops
// that zero: "1.3.6" reports 6 and yields 5 characters. Errors come back as text, so a failed
// comparison shows them.
std::string OidText(HANDLE h) {
  LONG n = PlxGetOID(h, nullptr, 0);
  if (n <= 0) return "<error " + std::to_string(n) + ">";
  std::string s(static_cast<size_t>(n), '\0');
  if (PlxGetOID(h, s.data(), static_cast<DWORD>(n)) != 0) return "<error>";
  s.pop_back();
  return s;
}

TEST(ZortapiTest, ExportsEveryContractFunctionUndecorated) {
  struct Lib {
    const char* dll;
    std::vector<const char*> names;
  } libs[] = {
      {"ZORTAPI.dll",
       {"PlxInitLibrary",
        "PlxCreatePolicyOID",
        "PlxCreateUserSessionPolicyOID",
        "PlxGetOID",
        "PlxCreatePolicyVar",
        "PlxSetOID",
        "PlxClose",
        "PlxGetInt",
        "PlxGetStringA",
        "PlxGetStringW",
        "PlxSetValue",
        "PlxGetTableDimensions",
        "PlxInsertRow",
        "PlxRemoveRow",
        "PlxGetCellInt",
        "PlxGetCellStringA",
        "PlxGetCellStringW",
        "PlxSetCellInt",
        "PlxSetCellStringA",
        "PlxSetCellStringW",
        "BndGetPackedOID",
        "BndGetPackedOIDSize",
        "BndSetOidFromPackedData",
        "BndUnpackPolicyGetPackage",
        "BndCreatePolicySetPackage",
        "BndFreeMemory"}},
      {"KAVO32.dll", {"KAVODelayLoadInitialize",   "KAVOInitialize",           "KAVOUninitialize",
                      "KAVORegisterModule",        "KAVOUnregisterModule",     "KAVOInitMessagePump",
                      "KAVORunMessagePump",        "KAVOStopMessagePump",      "KAVOCreateMessage",
                      "KAVODeleteMessage",         "KAVOSetMessageData",       "KAVOGetMessageID",
                      "KAVOGetMessageDataSize",    "KAVOGetMessageDataBuffer", "KAVOSendMessage",
                      "KAVOPostMessage",           "KAVOGetResponseDataSize",  "KAVOGetResponseData",
                      "KAVOGetResponseDataBuffer", "KAVOSetResponseData",      "KAVOGetSender"}},
  };
  // A missing library ends the test, but a missing name only records a failure, so one run lists
  // every absent export.
  for (const auto& lib : libs) {
    HMODULE m = LoadLibraryA(testsupport::BinPath(lib.dll).c_str());
    ASSERT_NE(m, nullptr) << lib.dll;
    for (const char* n : lib.names) EXPECT_NE(GetProcAddress(m, n), nullptr) << lib.dll << " " << n;
    // On 32-bit x86, stdcall names carry the size of their arguments: @8 for two of 4 bytes, @12
    // for three. Both spellings are looked up in each library and must be absent from both.
    EXPECT_EQ(GetProcAddress(m, "KAVOInitialize@8"), nullptr);
    EXPECT_EQ(GetProcAddress(m, "PlxGetOID@12"), nullptr);
    FreeLibrary(m);
  }
}

TEST(ZortapiTest, PackedOidIsCountThenValues) {
  // The bytes hold zeros, so literals are given with their length. The count takes 2 bytes and
  // each value 4, low byte first: "1" packs to 6 bytes, the eight-part OID to 2 + 8 * 4 = 34.
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"1", std::string("\x01\x00\x01\x00\x00\x00", 6)},
      {"1.3.6.1.4.1.7193.1000",
       std::string("\x08\x00", 2) + U32(1) + U32(3) + U32(6) + U32(1) + U32(4) + U32(1) + U32(7193) + U32(1000)},
      {"4294967295.0", std::string("\x02\x00", 2) + U32(0xFFFFFFFF) + U32(0)},
  };
  for (const auto& c : cases) {
    Oid o(c.text);
    ASSERT_EQ(o.status, 0) << c.text;
    const void* p = nullptr;
    ASSERT_EQ(BndGetPackedOID(o.h, &p), 0);
    // Only the pointer is passed, so the size has to follow from the count at the start of the
    // data.
    LONG n = BndGetPackedOIDSize(p);
    EXPECT_EQ(n, static_cast<LONG>(c.bytes.size())) << c.text;
    EXPECT_EQ(std::string(static_cast<const char*>(p), static_cast<size_t>(n)), c.bytes) << c.text;
    // A null text gives an empty object, which is then filled from the packed bytes; o must stay
    // alive meanwhile, as p came from its handle.
    Oid copy(nullptr);
    ASSERT_EQ(BndSetOidFromPackedData(copy.h, p), 0);
    EXPECT_EQ(OidText(copy.h), c.text);
  }
  // An empty object packs as a zero count.
  Oid empty(nullptr);
  const void* p = nullptr;
  ASSERT_EQ(BndGetPackedOID(empty.h, &p), 0);
  EXPECT_EQ(BndGetPackedOIDSize(p), 2);
  // Even the empty OID must report length 1, for the terminating zero, because OidText turns 0
  // into an error text.
  EXPECT_EQ(OidText(empty.h), "");
}

TEST(ZortapiTest, RefusesBadOidTextsAndHandles) {
  // The cases cover missing parts, a letter, a blank and overflow: 4294967296 is one above the
  // largest 32-bit value, which the packing test accepts.
  for (const char* bad : {"", ".", "1.", ".1", "1..2", "1.a", "4294967296", "1 .2"}) {
    HANDLE h = nullptr;
    EXPECT_LT(PlxCreatePolicyOID(bad, &h), 0) << bad;
  }
  Oid o("1.2");
  // The value is kept after the close to show that a closed handle is refused by each of these
  // calls.
  HANDLE stale = o.h;
  EXPECT_EQ(PlxClose(o.h), 0);
  // Without this the destructor of o would close the handle a second time.
  o.h = nullptr;
  EXPECT_LT(PlxClose(stale), 0);
  EXPECT_LT(PlxGetOID(stale, nullptr, 0), 0);
  const void* p = nullptr;
  EXPECT_LT(BndGetPackedOID(stale, &p), 0);
}

TEST(ZortapiTest, GetOidLengthAndSmallBuffer) {
  Oid o("1.3.6");
  // Five characters and the terminating zero make 6. A buffer of 5 is refused with -2, while a
  // successful copy returns 0, not the length.
  EXPECT_EQ(PlxGetOID(o.h, nullptr, 0), 6);
  char buf[6];
  EXPECT_EQ(PlxGetOID(o.h, buf, 5), -2);
  EXPECT_EQ(PlxGetOID(o.h, buf, 6), 0);
  EXPECT_STREQ(buf, "1.3.6");
}

TEST(ZortapiTest, IntegerValueAndPackageRoundTrip) {
  Var v("1.3.6.1.4.1.7193.20.5");
  // A negative number also shows that the sign survives storing and packing.
  PlxValue val{8, -77};
  ASSERT_EQ(PlxSetValue(v.h, &val), 0);
  LONG got = 0;
  ASSERT_EQ(PlxGetInt(v.h, &got), 0);
  EXPECT_EQ(got, -77);
  EXPECT_LT(PlxGetStringA(v.h, nullptr, 0), 0);  // not a string
  PlxValue unknown{99, 1};
  EXPECT_LT(PlxSetValue(v.h, &unknown), 0);

  void* bytes = nullptr;
  DWORD n = 0;
  ASSERT_EQ(BndCreatePolicySetPackage(v.h, &bytes, &n), 0);
  // The receiving variable needs the same OID as the packed one; the case with .20.6 below shows
  // the refusal.
  Var back("1.3.6.1.4.1.7193.20.5");
  EXPECT_EQ(BndUnpackPolicyGetPackage(back.h, bytes, n), 0);
  // Cleared so that the -77 read earlier cannot pass for the unpacked value.
  got = 0;
  EXPECT_EQ(PlxGetInt(back.h, &got), 0);
  EXPECT_EQ(got, -77);
  // A package of another variable, or a cut one, is refused.
  Var other("1.3.6.1.4.1.7193.20.6");
  EXPECT_LT(BndUnpackPolicyGetPackage(other.h, bytes, n), 0);
  // A fresh variable with the right OID leaves the missing last byte as the only ground for
  // refusal.
  Var cut("1.3.6.1.4.1.7193.20.5");
  EXPECT_LT(BndUnpackPolicyGetPackage(cut.h, bytes, n - 1), 0);
  // The package is freed only here because all three unpack calls read it.
  BndFreeMemory(bytes);
}

// The variable has an OID but was never given a value, so reading the size, inserting a row and
// setting a cell must each return a negative status.
TEST(ZortapiTest, TableOperationsOnAVariableWithoutTableFail) {
  Var v("1.2.3");
  DWORD rows = 0, cols = 0;
  EXPECT_LT(PlxGetTableDimensions(v.h, &rows, &cols), 0);
  EXPECT_LT(PlxInsertRow(v.h, 0), 0);
  EXPECT_LT(PlxSetCellInt(v.h, 0, 0, 1), 0);
}

}  // namespace
