// Policy operations and alerts of the agent connection, against the fake agent.
#include <gtest/gtest.h>

#include <cstring>

#include "agentlink/core/agent_api.h"
#include "fake_agent.h"
#include "agentlink/kavo_plugin.h"
#include "agentlink/core/policy_request.h"

namespace {

// SetUp stores a table with two rows and three columns under this OID; the tests that change it
// work on their own fresh copy.
constexpr char kTable[] = "1.3.6.1.4.1.7193.5.2.9.10";

// Drives the plug-in's policy reads, writes and alerts through a real client object, with the fake
// agent answering. Variables live in agent.store, where a test can plant a value or look at the
// result of a write, and agent.calls logs the library calls, so a test can also check which
// requests went out.
class KavoPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Columns 0 and 1 hold narrow strings and column 2 integers. The mix lets a test ask for a
    // column with the wrong type.
    agent.store[kTable] = fake::Value::Table(3, {{std::string("a"), std::string("KB1"), int32_t{1}},
                                                 {std::string("b"), std::string("KB2"), int32_t{2}}});
    agent.store["1.3.6.1.4.1.7193.5.2.1"] = fake::Value::Str("8.0.1.5");
    agent.store["1.3.6.1.4.1.7193.5.2.2"] = fake::Value::WStr(L"wide \u00e9");
    agent.store["1.3.6.1.4.1.7193.5.2.3"] = fake::Value::Int(-7);
    // An empty string is a value: reading it has to succeed, unlike reading a variable that is
    // absent.
    agent.store["1.3.6.1.4.1.7193.5.2.4"] = fake::Value::Str("");
    plugin = std::make_unique<KavoPlugIn>(std::list<std::string>{}, &client, true, false);
    // Drops what the construction logged, so that Gets() and Sets() count just the requests of the
    // test body.
    agent.calls.clear();
  }
  void TearDown() override {
    // The fixture's members are destroyed after TearDown, so the plug-in has to go here; otherwise
    // handles it still holds would count as left open.
    plugin.reset();
    EXPECT_EQ(agent.OpenObjects(), 0);
  }
  // The number is the message id of a policy get, as the log writes it; the one in Sets() is that
  // of a policy set.
  int Gets() const { return agent.Count("send 24030001"); }
  int Sets() const { return agent.Count("send 24030002"); }
  // Members are destroyed in reverse order: the plug-in before the client whose address it was
  // given, and the agent last.
  fake::Agent agent;
  KavoClient client;
  std::unique_ptr<KavoPlugIn> plugin;
};

TEST_F(KavoPolicyTest, ScalarReads) {
  bool exists = false;
  std::string text;
  EXPECT_TRUE(plugin->ReadPolicy("1.3.6.1.4.1.7193.5.2.1", text, &exists));
  EXPECT_EQ(text, "8.0.1.5");
  EXPECT_TRUE(exists);
  EXPECT_EQ(Gets(), 2);  // the length, then the text

  // The exists flag is optional, so a null pointer is accepted.
  EXPECT_TRUE(plugin->ReadPolicy("1.3.6.1.4.1.7193.5.2.4", text, nullptr));
  EXPECT_EQ(text, "");

  std::wstring wide;
  EXPECT_TRUE(plugin->ReadPolicy("1.3.6.1.4.1.7193.5.2.2", wide, &exists));
  EXPECT_EQ(wide, L"wide \u00e9");

  int32_t value = 0;
  EXPECT_TRUE(plugin->ReadPolicy("1.3.6.1.4.1.7193.5.2.3", value, &exists));
  EXPECT_EQ(value, -7);
}

TEST_F(KavoPolicyTest, MissingVariablesClearExistsAndLeaveTheValue) {
  // The flag starts as true and the value as 99, so that clearing the one and leaving the other
  // alone both show.
  bool exists = true;
  int32_t value = 99;
  EXPECT_FALSE(plugin->ReadPolicy("1.3.6.1.4.1.7193.5.9", value, &exists));
  EXPECT_FALSE(exists);
  EXPECT_EQ(value, 99);

  exists = true;
  std::string text = "old";
  agent.calls.clear();
  EXPECT_FALSE(plugin->ReadPolicy("1.3.6.1.4.1.7193.5.9", text, &exists));
  EXPECT_FALSE(exists);
  EXPECT_EQ(text, "old");
  EXPECT_EQ(Gets(), 1);  // the second request is not made

  std::wstring wide = L"old";
  EXPECT_FALSE(plugin->ReadPolicy("1.3.6.1.4.1.7193.5.9", wide, &exists));
  EXPECT_EQ(wide, L"old");

  // A variable of another type exists: the flag stays set.
  exists = false;
  EXPECT_FALSE(plugin->ReadPolicy("1.3.6.1.4.1.7193.5.2.1", value, &exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(value, 99);
  EXPECT_FALSE(plugin->ReadPolicy("1.3.6.1.4.1.7193.5.2.3", text, &exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(text, "old");

  // A count has no separate result, so -1 stands for failure; 0 would mean an empty table.
  EXPECT_EQ(plugin->GetRowCount("1.3.6.1.4.1.7193.5.9", &exists), -1);
  EXPECT_FALSE(exists);
}

TEST_F(KavoPolicyTest, TableDimensionsAndColumns) {
  bool exists = false;
  EXPECT_EQ(plugin->GetRowCount(kTable, &exists), 2);
  EXPECT_TRUE(exists);
  EXPECT_EQ(plugin->GetColumnCount(kTable, nullptr), 3);
  EXPECT_EQ(plugin->GetRowCount("1.3.6.1.4.1.7193.5.2.1", nullptr), -1);  // not a table

  // A successful read replaces the list: "stale" must be gone, not followed by the new cells.
  std::list<std::string> names{"stale"};
  // Columns count from 0, so column 1 is the one with KB1 and KB2.
  EXPECT_TRUE(plugin->ReadPolicy(kTable, 1, names, &exists));
  EXPECT_EQ(names, (std::list<std::string>{"KB1", "KB2"}));
  std::list<int32_t> numbers;
  EXPECT_TRUE(plugin->ReadPolicy(kTable, 2, numbers, &exists));
  EXPECT_EQ(numbers, (std::list<int32_t>{1, 2}));

  // Column equal to the column count, or a cell of another type: unchanged.
  EXPECT_FALSE(plugin->ReadPolicy(kTable, 3, names, &exists));
  EXPECT_FALSE(plugin->ReadPolicy(kTable, 2, names, &exists));
  EXPECT_EQ(names, (std::list<std::string>{"KB1", "KB2"}));
  std::list<std::wstring> wide{L"keep"};
  // Column 0 holds narrow strings. They are not converted for a wide list; the read fails and the
  // list stays.
  EXPECT_FALSE(plugin->ReadPolicy(kTable, 0, wide, &exists));
  EXPECT_EQ(wide, std::list<std::wstring>{L"keep"});

  agent.store["1.3.6.1.4.1.7193.6"] = fake::Value::Table(2, {{std::wstring(L"w1"), std::wstring(L"w2")}});
  EXPECT_TRUE(plugin->ReadPolicy("1.3.6.1.4.1.7193.6", 1, wide, &exists));
  EXPECT_EQ(wide, std::list<std::wstring>{L"w2"});

  // Two columns and no rows: the read succeeds and empties the list, which still held KB1 and KB2.
  agent.store["1.3.6.1.4.1.7193.7"] = fake::Value::Table(2);
  EXPECT_TRUE(plugin->ReadPolicy("1.3.6.1.4.1.7193.7", 1, names, &exists));
  EXPECT_TRUE(names.empty());
}

TEST_F(KavoPolicyTest, AddAndRemoveRows) {
  struct Case {
    const char* name;
    bool add;
    uint32_t index;
    bool result;
    size_t rowsAfter;
  };
  // The cases share one table and depend on their order. It starts with 2 rows, and the row count
  // goes 2, 3, 4, 5, 5, 4. Adding accepts an index up to the row count, or 0xFFFFFFFF to append;
  // removing needs an index below the row count.
  const Case cases[] = {
      {"add at rows + 1", true, 3, false, 2},
      {"add at rows", true, 2, true, 3},
      {"append", true, 0xFFFFFFFF, true, 4},
      {"add in front", true, 0, true, 5},
      {"remove at rows", false, 5, false, 5},
      {"remove the last", false, 4, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.calls.clear();
    bool exists = false;
    bool result = c.add ? plugin->AddRow(kTable, c.index, &exists) : plugin->RemoveRow(kTable, c.index, &exists);
    EXPECT_EQ(result, c.result);
    // The table was found, so the flag is set even when the index is refused.
    EXPECT_TRUE(exists);
    // A refused index is caught before a set request goes out.
    EXPECT_EQ(Sets(), c.result ? 1 : 0);
    EXPECT_EQ(agent.store[kTable].rows.size(), c.rowsAfter);
  }
  bool exists = true;
  EXPECT_FALSE(plugin->AddRow("1.3.6.1.4.1.7193.5.9", 0, &exists));
  EXPECT_FALSE(exists);
}

TEST_F(KavoPolicyTest, CellWrites) {
  bool exists = false;
  // The row comes before the column in the arguments, as the checks on rows[1][1] and rows[0][2]
  // show.
  EXPECT_TRUE(plugin->WritePolicy(kTable, 1, 1, std::string("KB9"), &exists));
  EXPECT_TRUE(plugin->WritePolicy(kTable, 0, 2, int32_t{44}, &exists));
  // The cell held the narrow string "a"; writing may change the type of a cell.
  EXPECT_TRUE(plugin->WritePolicy(kTable, 0, 0, std::wstring(L"w"), &exists));
  const auto& rows = agent.store[kTable].rows;
  EXPECT_EQ(std::get<std::string>(rows[1][1]), "KB9");
  EXPECT_EQ(std::get<int32_t>(rows[0][2]), 44);
  EXPECT_EQ(std::get<std::wstring>(rows[0][0]), L"w");

  agent.calls.clear();
  EXPECT_FALSE(plugin->WritePolicy(kTable, 2, 0, std::string("x"), &exists));  // row == rows
  EXPECT_FALSE(plugin->WritePolicy(kTable, 0, 3, std::string("x"), &exists));  // column == columns
  EXPECT_EQ(Sets(), 0);

  // A set refused as a missing variable clears the flag.
  agent.onSend = [this](const std::string& destination, fake::Message& m) -> DWORD {
    // The default handling still runs, so the get that comes before the set is answered normally
    // and just the answer to the set is replaced.
    DWORD status = agent.DefaultSend(destination, m);
    if (m.id == POLICY_SET_REQUEST) {
      int32_t missing = kPolicyNoSuchVariable;
      m.response.assign(reinterpret_cast<const char*>(&missing), 4);
    }
    return status;
  };
  exists = true;
  EXPECT_FALSE(plugin->WritePolicy(kTable, 0, 2, int32_t{45}, &exists));
  EXPECT_FALSE(exists);
}

TEST_F(KavoPolicyTest, IntegerWrite) {
  bool exists = false;
  // SetUp stores nothing under this OID. A plain integer write needs no existing variable, and it
  // sets the flag.
  EXPECT_TRUE(plugin->WritePolicy("1.3.6.1.4.1.7193.5.2.8", 12, &exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(agent.store["1.3.6.1.4.1.7193.5.2.8"].i, 12);
  agent.fail["send"] = 0x84000007;
  EXPECT_FALSE(plugin->WritePolicy("1.3.6.1.4.1.7193.5.2.8", 13, &exists));
  // A failed send says nothing about whether the variable exists, so the flag is not cleared as it
  // is for a missing variable.
  EXPECT_TRUE(exists);
}

// Reads the fields of a packed alert up to its parameters.
struct Alert {
  uint16_t tag, code, severity, paramCount;
  std::string origin;
  // Lengths as packed, with the terminating zero counted: 0 is a null text and 1 an empty one, a
  // difference the text itself would lose.
  std::vector<int32_t> paramLengths;
};
// Moves one offset through the bytes, so the calls below must follow the packed order, including
// the texts whose value is dropped.
Alert Unpack(const std::string& bytes) {
  Alert a{};
  size_t at = 0;
  auto u16 = [&] {
    uint16_t v;
    // The fields are packed without padding and may be unaligned, hence the copy.
    std::memcpy(&v, bytes.data() + at, 2);
    at += 2;
    return v;
  };
  auto text = [&] {
    int32_t n;
    std::memcpy(&n, bytes.data() + at, 4);
    at += 4;
    // The length includes the terminating zero, so "one" arrives as 4 and n - 1 gives the 3
    // characters back.
    std::string t = n > 0 ? std::string(bytes.data() + at, n - 1) : "";
    at += n;
    return std::make_pair(n, t);
  };
  a.tag = u16();
  a.origin = text().second;
  // Skips the origin text, which lies between the origin OID and the alert code.
  text();
  a.code = u16();
  a.severity = u16();
  // Skips the two texts between the severity and the parameter count.
  text();
  text();
  a.paramCount = u16();
  for (uint16_t i = 0; i < a.paramCount; ++i) a.paramLengths.push_back(text().first);
  return a;
}

TEST_F(KavoPolicyTest, SendAlert) {
  EXPECT_TRUE(plugin->SendAlert(0x12345, 2, "one", "", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr));
  EXPECT_TRUE(plugin->SendAlert(7, 7, nullptr, "second", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr));
  EXPECT_TRUE(plugin->SendAlert(8, 4, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr));
  ASSERT_EQ(agent.alerts.size(), 3u);
  Alert first = Unpack(agent.alerts[0]);
  EXPECT_EQ(first.tag, 42);
  EXPECT_EQ(first.origin, "1.3.6.1.4.1.7193.1000");
  // The code field has 16 bits, so 0x12345 is sent as 0x2345.
  EXPECT_EQ(first.code, 0x2345);
  // The severity is translated on the way: 2 becomes 3 here, and below 7 becomes 1 and 4 becomes
  // 5.
  EXPECT_EQ(first.severity, 3);
  // "one" takes 4 bytes with its zero and "" takes 1; the first null after them ends the
  // parameters.
  EXPECT_EQ(first.paramLengths, (std::vector<int32_t>{4, 1}));
  // The first text null and the second set: one parameter, the null one.
  Alert second = Unpack(agent.alerts[1]);
  EXPECT_EQ(second.severity, 1);
  EXPECT_EQ(second.paramLengths, std::vector<int32_t>{0});
  Alert third = Unpack(agent.alerts[2]);
  EXPECT_EQ(third.severity, 5);
  EXPECT_EQ(third.paramCount, 0);

  agent.fail["send"] = 0x84000006;
  EXPECT_FALSE(plugin->SendAlert(1, 0, "x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr));
}

}  // namespace

namespace {

// A function that the loaded policy library lacks fails the operation: no
// exception, the out value as it was, and every variable read closed again
// (TearDown checks that nothing is left open).
TEST_F(KavoPolicyTest, MissingLibraryFunctionFailsTheOperation) {
  std::list<std::string> names{"keep"};
  FAKE_MISSING("ZORTAPI.dll", PlxGetCellStringA);
  EXPECT_FALSE(plugin->ReadPolicy(kTable, 1, names, nullptr));
  EXPECT_EQ(names, std::list<std::string>{"keep"});

  std::string text = "keep";
  FAKE_MISSING("ZORTAPI.dll", PlxGetStringA);
  EXPECT_FALSE(plugin->ReadPolicy("1.3.6.1.4.1.7193.5.2.1", text, nullptr));
  EXPECT_EQ(text, "keep");

  FAKE_MISSING("ZORTAPI.dll", PlxSetCellInt);
  EXPECT_FALSE(plugin->WritePolicy(kTable, 0, 2, int32_t{5}, nullptr));
  // The cell still has its value from SetUp, so the failed write did not reach the store.
  EXPECT_EQ(std::get<int32_t>(agent.store[kTable].rows[0][2]), 1);

  FAKE_MISSING("ZORTAPI.dll", PlxGetTableDimensions);
  EXPECT_EQ(plugin->GetRowCount(kTable, nullptr), -1);
  EXPECT_EQ(plugin->GetColumnCount(kTable, nullptr), -1);
  // Adding a row needs the table's dimensions to check the index, so it fails along with the two
  // counts.
  EXPECT_FALSE(plugin->AddRow(kTable, 0, nullptr));
  EXPECT_EQ(agent.store[kTable].rows.size(), 2u);
  // The log was last cleared in SetUp, so this covers the whole test, including the failed cell
  // write.
  EXPECT_EQ(Sets(), 0);
}

}  // namespace
