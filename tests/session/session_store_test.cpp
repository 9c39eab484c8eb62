// The session key's primitives and the load and store of items and list.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "session/session.h"
#include "session_test_support.h"

using namespace sessiontest;

namespace {

// The guard is built before each test body and destroyed after it, so every test starts without
// the session key and the machine's own values come back at the end.
class SessionStoreTest : public ::testing::Test {
 protected:
  SessionKeyGuard guard_;
};

// Tells a missing key from an empty one, which GetValue cannot do because it returns nothing for
// both. Any failure to open counts as missing.
bool KeyExists() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

TEST_F(SessionStoreTest, CleanMachineLoadsAbsentAndStoresWithoutCreatingTheKey) {
  Session session{Session::NoOpen{}};
  session.items[3] = {true, 77};  // overwritten by loading
  session.processedHotfixes = {true, {1, 2}};
  // A missing key is not an error: loading succeeds and has to reset the item and the list filled
  // above.
  ASSERT_TRUE(session.InitData());
  for (const SessionItem& item : session.items) {
    EXPECT_FALSE(item.present);
    EXPECT_EQ(item.value, 0);
  }
  EXPECT_FALSE(session.processedHotfixes.present);
  EXPECT_TRUE(session.processedHotfixes.values.empty());

  // With everything absent there are only deletions to do, and these must not bring the key into
  // being.
  EXPECT_TRUE(session.WriteData());
  EXPECT_FALSE(KeyExists());
}

TEST_F(SessionStoreTest, ItemValuesRoundTripAsFourByteDwords) {
  // Covers both ends of the signed range, -1 with all bits set, and a packed date and time as the
  // reboot items hold them.
  const std::vector<int32_t> values = {0, 1, -1, INT_MIN, INT_MAX, 20080317, 235959};
  for (int32_t value : values) {
    SCOPED_TRACE(value);
    Session session{Session::NoOpen{}};
    for (int i = 0; i < kSessionItemCount; ++i) session.items[i] = {true, value};
    ASSERT_TRUE(session.WriteData());
    // Item i is stored under the name "sn" followed by i. The raw type and size are checked as
    // well, since a round trip alone would not notice a different format.
    for (int i = 0; i < kSessionItemCount; ++i) {
      auto raw = GetValue("sn" + std::to_string(i));
      ASSERT_TRUE(raw.has_value());
      EXPECT_EQ(raw->type, static_cast<DWORD>(REG_DWORD));
      ASSERT_EQ(raw->data.size(), 4u);
      EXPECT_EQ(*GetDword("sn" + std::to_string(i)), static_cast<uint32_t>(value));
    }
    Session loaded{Session::NoOpen{}};
    loaded.InitData();
    for (const SessionItem& item : loaded.items) {
      EXPECT_TRUE(item.present);
      EXPECT_EQ(item.value, value);
    }
  }
  // The stored bits are taken as signed: 0xFFFFFFFF under sn5, the place of RebootRequest, loads
  // as -1.
  ASSERT_TRUE(SetDword("sn5", 0xFFFFFFFFu));
  Session loaded{Session::NoOpen{}};
  loaded.InitData();
  EXPECT_EQ(loaded.items[RebootRequest].value, -1);
}

TEST_F(SessionStoreTest, AbsentItemsAreDeletedAndOthersWritten) {
  // Every value exists beforehand, so the test can tell deleted, rewritten and kept ones apart.
  // Item 8 is not touched below and must still be 9.
  for (int i = 0; i < kSessionItemCount; ++i) ASSERT_TRUE(SetDword("sn" + std::to_string(i), 9));
  Session session{Session::NoOpen{}};
  session.InitData();
  session.items[SelectedHotfixIndex] = {true, 4};
  // Only the flag is cleared; the 9 loaded before stays in memory and must not be written back.
  session.items[RebootRequest].present = false;
  session.items[KroRestart].present = false;
  ASSERT_TRUE(session.WriteData());
  EXPECT_EQ(GetDword("sn2"), 4u);
  EXPECT_FALSE(GetValue("sn5").has_value());
  EXPECT_FALSE(GetValue("sn9").has_value());
  EXPECT_EQ(GetDword("sn8"), 9u);
}

TEST_F(SessionStoreTest, ItemOfWrongTypeLoadsAbsentAndIsReplacedOrDeleted) {
  ASSERT_TRUE(SetString("sn2", "5"));
  // These four bytes have the right length for a number, so the type alone must make the item
  // absent.
  ASSERT_TRUE(SetValue("sn7", REG_BINARY, std::string("\x01\x02\x03\x04", 4)));
  Session session{Session::NoOpen{}};
  session.InitData();
  EXPECT_FALSE(session.items[SelectedHotfixIndex].present);
  EXPECT_EQ(session.items[SelectedHotfixIndex].value, 0);
  EXPECT_FALSE(session.items[RebootRequestDate].present);

  // The item was loaded as absent, so storing deletes the value even though it is a string and not
  // a number.
  ASSERT_TRUE(session.WriteData());
  EXPECT_FALSE(GetValue("sn2").has_value());

  ASSERT_TRUE(SetString("sn2", "5"));
  // Writing over a string must change the type too, which GetDword confirms by accepting nothing
  // but a REG_DWORD.
  session.items[SelectedHotfixIndex] = {true, 5};
  ASSERT_TRUE(session.WriteData());
  EXPECT_EQ(GetDword("sn2"), 5u);
}

// Only a REG_DWORD of exactly four bytes is an item: a shorter or longer one
// is not a number this system wrote, and reads as absent.
TEST_F(SessionStoreTest, ItemOfWrongSizeLoadsAbsent) {
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
    bool present;
  } cases[] = {
      {"empty", REG_DWORD, "", false},
      {"one byte", REG_DWORD, std::string("\x07", 1), false},
      {"two bytes", REG_DWORD, std::string("\x07\x00", 2), false},
      {"three bytes", REG_DWORD, std::string("\x07\x00\x00", 3), false},
      {"eight bytes", REG_DWORD, std::string("\x07\x00\x00\x00\x00\x00\x00\x00", 8), false},
      {"big-endian type", REG_DWORD_BIG_ENDIAN, std::string("\x07\x00\x00\x00", 4), false},
      {"four bytes", REG_DWORD, std::string("\x07\x00\x00\x00", 4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetValue stores the bytes as given, which allows sizes that SetDword cannot produce.
    ASSERT_TRUE(SetValue("sn2", c.type, c.data));
    Session session{Session::NoOpen{}};
    session.InitData();
    EXPECT_EQ(session.items[SelectedHotfixIndex].present, c.present);
    EXPECT_EQ(session.items[SelectedHotfixIndex].value, c.present ? 7 : 0);
    // The two readers treat a failure differently: ReadRegDword leaves the caller's -5 alone,
    // while InitData sets the item to 0.
    int32_t value = -5;
    EXPECT_EQ(ReadRegDword(kSessionKeyPath, "sn2", value), c.present);
    EXPECT_EQ(value, c.present ? 7 : -5);
  }
}

// A text as stored under snl0 and what loading must make of it. When present is false, the list
// must also come back empty.
struct ListCase {
  const char* text;
  bool present;
  std::vector<int32_t> values;
};

TEST_F(SessionStoreTest, ProcessedListTextsLoad) {
  // Empty pieces are skipped, blanks are ignored, and a piece counts by its leading number, so
  // "12abc" gives 12. A piece without a leading number spoils the whole list: "1, x" does not even
  // keep the 1.
  const ListCase cases[] = {
      {"", true, {}},
      {"3, 0, 12", true, {3, 0, 12}},
      {" 7 , 9 ", true, {7, 9}},
      {"3,,5", true, {3, 5}},
      {"4, 4", true, {4, 4}},
      {"12abc", true, {12}},
      {"-3, +8", true, {-3, 8}},
      {"1, x", false, {}},
      {"x", false, {}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(SetString("snl0", c.text));
    Session session{Session::NoOpen{}};
    // The 99 must be gone after loading, also for the texts that are refused.
    session.processedHotfixes = {true, {99}};
    session.InitData();
    EXPECT_EQ(session.processedHotfixes.present, c.present);
    EXPECT_EQ(session.processedHotfixes.values, c.values);
  }
  // A list stored as another type is absent.
  ASSERT_TRUE(SetDword("snl0", 3));
  Session session{Session::NoOpen{}};
  session.InitData();
  EXPECT_FALSE(session.processedHotfixes.present);
}

TEST_F(SessionStoreTest, ProcessedListIsStoredAsCommaBlankText) {
  Session session{Session::NoOpen{}};
  // Stores at once, without a call of WriteData. Order and duplicates are kept.
  ASSERT_TRUE(session.SetProcessedHotfixes({3, 0, 12, -1, 3}));
  auto raw = GetValue("snl0");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
  // The text has 15 characters and the sixteenth byte is the closing NUL. The explicit length is
  // needed to keep that NUL in the expected string.
  EXPECT_EQ(raw->data, std::string("3, 0, 12, -1, 3\0", 16));

  // An empty list is stored as a lone NUL and loads as present, which differs from a list that is
  // absent.
  ASSERT_TRUE(session.SetProcessedHotfixes({}));
  raw = GetValue("snl0");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->data, std::string(1, '\0'));
  Session loaded{Session::NoOpen{}};
  loaded.InitData();
  EXPECT_TRUE(loaded.processedHotfixes.present);
  EXPECT_TRUE(loaded.processedHotfixes.values.empty());

  session.processedHotfixes.present = false;
  ASSERT_TRUE(session.WriteData());
  EXPECT_FALSE(GetValue("snl0").has_value());
}

TEST_F(SessionStoreTest, ResetVolatileDataKeepsPersistentItemsAndList) {
  Session session{Session::NoOpen{}};
  // Each item gets its own number, so a value that ends up at another index would show.
  for (int i = 0; i < kSessionItemCount; ++i) session.items[i] = {true, i + 100};
  ASSERT_TRUE(session.SetProcessedHotfixes({1, 2}));
  ASSERT_TRUE(session.ResetVolatileData());
  for (int i = 0; i < kSessionItemCount; ++i) {
    SCOPED_TRACE(i);
    // kFirstPersistentItem is the border: items below it lose their flag and their stored value,
    // the others keep both. WriteData is not called here, so what is in the registry comes from
    // the two calls above.
    EXPECT_EQ(session.items[i].present, i >= kFirstPersistentItem);
    EXPECT_EQ(session.items[i].value, i + 100);  // values are left in memory
    EXPECT_EQ(GetValue("sn" + std::to_string(i)).has_value(), i >= kFirstPersistentItem);
  }
  EXPECT_EQ(GetString("snl0"), "1, 2");
}

TEST_F(SessionStoreTest, ReadRegStringIsAlwaysTerminated) {
  struct Case {
    std::string bytes;
    DWORD type;
    bool ok;
    std::string text;
  } cases[] = {
      {std::string("abc\0", 4), REG_SZ, true, "abc"},
      {"abc", REG_SZ, true, "abc"},                          // stored without NUL
      {std::string("ab\0cd\0", 6), REG_SZ, true, "ab"},      // cut at the first NUL
      {"", REG_SZ, true, ""},
      {std::string("abc\0", 4), REG_EXPAND_SZ, false, ""},
      {std::string("\x05\0\0\0", 4), REG_DWORD, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " type " + std::to_string(c.type));
    // SetValue adds no NUL, unlike SetString, so the unterminated row really is stored that way.
    ASSERT_TRUE(SetValue("handler", c.type, c.bytes));
    // A refused read must leave the caller's string as it was.
    std::string text = "unchanged";
    EXPECT_EQ(ReadRegString("handler", text), c.ok);
    EXPECT_EQ(text, c.ok ? c.text : std::string("unchanged"));
  }
  std::string text = "unchanged";
  EXPECT_FALSE(ReadRegString("missing", text));
  EXPECT_EQ(text, "unchanged");
}

TEST_F(SessionStoreTest, DwordAndStringPrimitives) {
  int32_t value = 42;
  EXPECT_FALSE(ReadRegDword(kSessionKeyPath, "id", value));  // no key at all
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(DeleteRegValue("id"));                         // no key: nothing to delete

  ASSERT_TRUE(WriteRegDword("id", -2));
  EXPECT_TRUE(ReadRegDword(kSessionKeyPath, "id", value));
  EXPECT_EQ(value, -2);
  // The unsigned form of the reader is checked with a value of its own.
  uint32_t level = 0;
  ASSERT_TRUE(WriteRegDword("DebugLevel", 7));
  EXPECT_TRUE(ReadRegDword(kSessionKeyPath, "DebugLevel", level));
  EXPECT_EQ(level, 7u);
  EXPECT_FALSE(ReadRegDword("SOFTWARE\\Varnok\\Zelmar\\NoSuchKey", "DebugLevel", level));

  ASSERT_TRUE(WriteRegString("handler", "c:\\x\\kroagent.exe"));
  auto raw = GetValue("handler");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
  // 17 characters and the closing NUL make 18 bytes.
  EXPECT_EQ(raw->data, std::string("c:\\x\\kroagent.exe\0", 18));

  EXPECT_TRUE(DeleteRegValue("handler"));
  EXPECT_FALSE(GetValue("handler").has_value());
  // Deleting what is not there succeeds, which lets WriteData delete absent items without looking
  // for them first.
  EXPECT_TRUE(DeleteRegValue("handler"));  // already gone

  std::vector<int32_t> list = {5};
  EXPECT_FALSE(ReadRegIntList("snl0", list));
  ASSERT_TRUE(WriteRegIntList("snl0", {8, 9}));
  EXPECT_TRUE(ReadRegIntList("snl0", list));
  EXPECT_EQ(list, (std::vector<int32_t>{8, 9}));
}

}  // namespace

namespace {

TEST_F(SessionStoreTest, WriteDataReportsAFailedStore) {
  // Both values must be stored before the key is made read-only, as SetDword and SetString would
  // be refused afterwards.
  ASSERT_TRUE(SetDword("sn0", 1));
  ASSERT_TRUE(SetString("snl0", "4"));
  // As a local it is destroyed before the fixture's guard, so the key accepts changes again by the
  // time the guard deletes it.
  ReadOnlySessionKey readOnly;
  if (!readOnly.Active()) GTEST_SKIP() << "the system does not refuse writes to the key";
  Session session{Session::NoOpen{}};
  session.InitData();
  EXPECT_TRUE(session.items[MultiFixProcessed].present);
  // Clearing both flags leaves WriteData with two deletions that the key refuses, and it has to
  // report that.
  session.items[MultiFixProcessed].present = false;
  session.processedHotfixes.present = false;
  EXPECT_FALSE(session.WriteData());
  EXPECT_FALSE(session.ResetVolatileData());
  EXPECT_FALSE(session.SetProcessedHotfixes({1}));
  EXPECT_FALSE(WriteRegDword("sn1", 1));
  EXPECT_FALSE(WriteRegString("version", "1"));
  EXPECT_FALSE(DeleteRegValue("sn0"));
  // Reading is still allowed, so the old values can be checked while the key refuses writes.
  EXPECT_EQ(GetDword("sn0"), 1u);
  EXPECT_EQ(GetString("snl0"), "4");
}

}  // namespace
