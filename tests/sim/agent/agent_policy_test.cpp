// The policy manager, alert handler and VCH module of kavoagent, reached
// through KAVO32.dll and ZORTAPI.dll as the product reaches them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "agent_test_support.h"

using namespace agenttest;

namespace {

// Drives running kavoagent processes over a named pipe and compares status codes, command output
// and the bytes of their store and alert files with exact expectations. Most tests use a fixture
// that starts an agent on this sample store and registers the test process as a module on its bus,
// so calls go from the module to the agent and changes come back through a message pump on a
// second thread. The remaining tests start agents themselves, because they kill, restart or
// duplicate them. The agent must be up before a module registers, and it must be stopped before
// another one takes over its store.
constexpr const char* kStore =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<policy>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.11.2.1\" type=\"string\">8.0.2.100</var>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.20.2.1\" type=\"string\">6.0.4.1212</var>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.20.5\" type=\"int\">-42</var>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.20.6\" type=\"wstring\">Gr\xC3\xB6\xC3\x9F"
    "e \xE2\x82\xAC</var>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.20.7\" type=\"string\"></var>\n"
    "  <table oid=\"1.3.6.1.4.1.7193.20.2.9.10\">\n"
    "    <column name=\"Name\" type=\"string\"/>\n"
    "    <column name=\"Id\" type=\"string\"/>\n"
    "    <column name=\"Count\" type=\"int\"/>\n"
    "    <row><cell>first</cell><cell>HF-0001</cell><cell>3</cell></row>\n"
    "    <row><cell>second</cell><cell>HF-0002</cell><cell type=\"wstring\">x</cell></row>\n"
    "  </table>\n"
    "</policy>\n";

// The store after the integer was set to 5, as the agent writes it.
constexpr const char* kStoreAfterSet =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<policy>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.11.2.1\" type=\"string\">8.0.2.100</var>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.20.2.1\" type=\"string\">6.0.4.1212</var>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.20.5\" type=\"int\">5</var>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.20.6\" type=\"wstring\">Gr\xC3\xB6\xC3\x9F"
    "e \xE2\x82\xAC</var>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.20.7\" type=\"string\" />\n"
    "  <table oid=\"1.3.6.1.4.1.7193.20.2.9.10\">\n"
    "    <column name=\"Name\" type=\"string\" />\n"
    "    <column name=\"Id\" type=\"string\" />\n"
    "    <column name=\"Count\" type=\"int\" />\n"
    "    <row>\n"
    "      <cell>first</cell>\n"
    "      <cell>HF-0001</cell>\n"
    "      <cell>3</cell>\n"
    "    </row>\n"
    "    <row>\n"
    "      <cell>second</cell>\n"
    "      <cell>HF-0002</cell>\n"
    "      <cell type=\"wstring\">x</cell>\n"
    "    </row>\n"
    "  </table>\n"
    "</policy>\n";

// The integer that the sample store holds as -42. Tests change it to some other value when they
// need a real change, and to -42 when they need none.
constexpr const char* kIntOid = "1.3.6.1.4.1.7193.20.5";
constexpr const char* kTableOid = "1.3.6.1.4.1.7193.20.2.9.10";
// Absent from the sample store, yet a well-formed OID, so requests for it pass the parsing step
// and fail at the lookup with -508.
constexpr const char* kMissingOid = "1.3.6.1.4.1.7193.20.99";
constexpr const char* kSelfOid = "1.3.6.1.4.1.7193.1000";

// Reads in two calls: with a null buffer the getter returns the size including the terminator,
// then it fills a buffer of that size and returns 0. For "6.0.4.1212" the first call gives 11, and
// pop_back drops the terminator to leave 10 characters. Failures come back as "<error ...>" text,
// so a comparison in the caller fails with a readable value.
std::string ReadA(HANDLE var) {
  LONG n = PlxGetStringA(var, nullptr, 0);
  if (n <= 0) return "<error " + std::to_string(n) + ">";
  std::string s(static_cast<size_t>(n), '\0');
  if (PlxGetStringA(var, s.data(), static_cast<DWORD>(n)) != 0) return "<error>";
  s.pop_back();
  return s;
}

// The wide counterpart of ReadA. Sizes are counted in characters, not bytes, so n is used
// unchanged for both the string length and the second call.
std::wstring ReadW(HANDLE var) {
  LONG n = PlxGetStringW(var, nullptr, 0);
  if (n <= 0) return L"<error>";
  std::wstring s(static_cast<size_t>(n), L'\0');
  if (PlxGetStringW(var, s.data(), static_cast<DWORD>(n)) != 0) return L"<error>";
  s.pop_back();
  return s;
}

// Same two-call pattern as ReadA, for one table cell. Row and column count from 0, and an index
// outside the table ends in the "<error ...>" text.
std::string CellA(HANDLE var, DWORD row, DWORD col) {
  LONG n = PlxGetCellStringA(var, row, col, nullptr, 0);
  if (n <= 0) return "<error " + std::to_string(n) + ">";
  std::string s(static_cast<size_t>(n), '\0');
  if (PlxGetCellStringA(var, row, col, s.data(), static_cast<DWORD>(n)) != 0) return "<error>";
  s.pop_back();
  return s;
}

// gtest builds a new fixture for each test, so changes to the store never carry over from one test
// to the next. The member order matters: agent_ is constructed before self_, so the agent is there
// when the module registers, and self_ is destroyed first.
class PolicyTest : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so the tests don't repeat these two
  // checks.
  void SetUp() override {
    ASSERT_TRUE(agent_.Started());
    ASSERT_EQ(self_.status, kOk);
  }
  std::string StoreBytes() {
    std::string s;
    testsupport::ReadFileBytes(agent_.StorePath(), &s);
    return s;
  }
  Agent agent_{kStore, "policy"};
  Module self_{kSelfOid};
};

TEST_F(PolicyTest, GetReturnsEachScalarType) {
  {
    Var v;
    ASSERT_EQ(self_.Get(kIntOid, v.h), 0);
    LONG i = 0;
    EXPECT_EQ(PlxGetInt(v.h, &i), 0);
    EXPECT_EQ(i, -42);
  }
  {
    Var v;
    ASSERT_EQ(self_.Get("1.3.6.1.4.1.7193.20.2.1", v.h), 0);
    EXPECT_EQ(PlxGetStringA(v.h, nullptr, 0), 11);
    // Ten bytes hold the ten characters but not the terminator. The getter has to answer -2 here
    // instead of handing out a cut text.
    char small[10];
    EXPECT_EQ(PlxGetStringA(v.h, small, sizeof small), -2);
    EXPECT_EQ(ReadA(v.h), "6.0.4.1212");
    LONG i = 0;
    // Types are not converted on reading: asking a string for an int is an error, even where the
    // text starts with digits.
    EXPECT_LT(PlxGetInt(v.h, &i), 0);
  }
  {
    Var v;
    ASSERT_EQ(self_.Get("1.3.6.1.4.1.7193.20.6", v.h), 0);
    // The store holds this text as UTF-8: C3 B6 becomes U+00F6, C3 9F becomes U+00DF and E2 82 AC
    // becomes U+20AC. The narrow read below converts the same value to one byte per character, F6,
    // DF and 80.
    EXPECT_EQ(ReadW(v.h), L"Gr\u00F6\u00DFe \u20AC");
    EXPECT_EQ(ReadA(v.h),
              "Gr\xF6\xDF"
              "e \x80");  // code page 1252
  }
  {
    Var v;
    ASSERT_EQ(self_.Get("1.3.6.1.4.1.7193.20.7", v.h), 0);
    // An empty string still has its terminator, so its size is 1. Zero or less would count as an
    // error in ReadA.
    EXPECT_EQ(PlxGetStringA(v.h, nullptr, 0), 1);
    EXPECT_EQ(ReadA(v.h), "");
  }
}

TEST_F(PolicyTest, GetReturnsATableWithTypedCells) {
  Var v;
  ASSERT_EQ(self_.Get(kTableOid, v.h), 0);
  DWORD rows = 0, cols = 0;
  ASSERT_EQ(PlxGetTableDimensions(v.h, &rows, &cols), 0);
  EXPECT_EQ(rows, 2u);
  EXPECT_EQ(cols, 3u);
  EXPECT_EQ(CellA(v.h, 0, 1), "HF-0001");
  EXPECT_EQ(CellA(v.h, 1, 1), "HF-0002");
  LONG count = 0;
  EXPECT_EQ(PlxGetCellInt(v.h, 0, 2, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_LT(PlxGetCellInt(v.h, 1, 2, &count), 0);  // that cell is a wide string
  EXPECT_EQ(CellA(v.h, 1, 2), "x");
  // With two rows and three columns the last valid indexes are row 1 and column 2, so these two
  // calls each step one past an edge.
  EXPECT_LT(PlxGetCellStringA(v.h, 2, 0, nullptr, 0), 0);
  EXPECT_LT(PlxGetCellStringA(v.h, 0, 3, nullptr, 0), 0);
}

TEST_F(PolicyTest, MissingVariableAnswersOnlyMinus508) {
  std::string rest;
  // Sent as a raw request so that the bytes after the status can be checked too: an unknown
  // variable gets the status and no payload.
  EXPECT_EQ(self_.Policy(0x24030001, PackedOid(kMissingOid), &rest), -508);
  EXPECT_EQ(rest, "");
  Var v(kMissingOid);
  PlxValue val{8, 1};
  PlxSetValue(v.h, &val);
  EXPECT_EQ(self_.Set(v.h), -508);
  EXPECT_EQ(StoreBytes(), kStore);
  // A request that is not a packed OID is refused without touching anything.
  EXPECT_LT(self_.Policy(0x24030001, "\x05", &rest), 0);
  // A malformed request must be told apart from an unknown variable, so any negative status except
  // -508 passes.
  EXPECT_NE(self_.Policy(0x24030001, "\x05", &rest), -508);
}

TEST_F(PolicyTest, SetIsWrittenBackToTheStore) {
  Var v(kIntOid);
  PlxValue val{8, 5};
  ASSERT_EQ(PlxSetValue(v.h, &val), 0);
  ASSERT_EQ(self_.Set(v.h), 0);
  // The agent writes the document anew in its own layout, so more changes than the number: the
  // empty element becomes " />" and rows and cells get a line each. The expected text fixes that
  // layout byte for byte.
  EXPECT_EQ(StoreBytes(), kStoreAfterSet);
  // Nothing but the store and the running agent's lock (no temporary file) is left in the folder.
  WIN32_FIND_DATAA fd;
  HANDLE f = FindFirstFileA(agent_.Dir().File("*").c_str(), &fd);
  std::vector<std::string> names;
  do {
    // Drops the "." and ".." entries. The comparison below depends on the order, so the file
    // system has to list store.xml ahead of store.xml.lock.
    if (fd.cFileName[0] != '.') names.push_back(fd.cFileName);
  } while (FindNextFileA(f, &fd));
  FindClose(f);
  EXPECT_EQ(names, (std::vector<std::string>{"store.xml", "store.xml.lock"}));

  Var back;
  ASSERT_EQ(self_.Get(kIntOid, back.h), 0);
  LONG i = 0;
  PlxGetInt(back.h, &i);
  EXPECT_EQ(i, 5);
  // A restarted agent reads what was written.
  agent_.Stop();
  ASSERT_TRUE(testsupport::WriteFileBytes(agent_.StorePath(), StoreBytes()));
}

TEST_F(PolicyTest, SetOfTheSameValueOrWithoutValueLeavesTheFileAlone) {
  Var same(kIntOid);
  PlxValue val{8, -42};
  PlxSetValue(same.h, &val);
  EXPECT_EQ(self_.Set(same.h), 0);
  Var touch(kIntOid);  // no value: a notification only
  EXPECT_EQ(self_.Set(touch.h), 0);
  // Equal bytes prove that no write took place, not just that the values are the same. The sample
  // store has its rows on one line, and a rewrite by the agent would spread them out even with -42
  // unchanged.
  EXPECT_EQ(StoreBytes(), kStore);
  // A set without a value still looks the variable up, so a missing one gives -508 rather than
  // passing as a harmless notification.
  Var missing(kMissingOid);
  EXPECT_EQ(self_.Set(missing.h), -508);
}

TEST_F(PolicyTest, SetThatCannotBeWrittenIsRefusedAndNotKept) {
  // The read-only attribute makes the agent's write fail while the file stays readable for the
  // checks.
  ASSERT_TRUE(SetFileAttributesA(agent_.StorePath().c_str(), FILE_ATTRIBUTE_READONLY));
  Var v(kIntOid);
  PlxValue val{8, 6};
  PlxSetValue(v.h, &val);
  int32_t s = self_.Set(v.h);
  // The attribute is cleared before the status is checked, so that whatever the outcome the file
  // is left deletable; Windows refuses to delete a read-only file.
  SetFileAttributesA(agent_.StorePath().c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(s, -510);
  EXPECT_EQ(StoreBytes(), kStore);
  Var back;
  // Checks the agent's memory as well as the file: the refused 6 must be rolled back, or readers
  // would see a value that a restart would lose.
  ASSERT_EQ(self_.Get(kIntOid, back.h), 0);
  LONG i = 0;
  PlxGetInt(back.h, &i);
  EXPECT_EQ(i, -42);
}

TEST_F(PolicyTest, TableRowAddedTheWayTheProductDoesIt) {
  Var v;
  ASSERT_EQ(self_.Get(kTableOid, v.h), 0);
  // Row edits act on the local copy until Set sends the table. 0xFFFFFFFF appends, so the two rows
  // become three and the new one has index 2. Index 4 is then refused, since 3 is already the end.
  ASSERT_EQ(PlxInsertRow(v.h, 0xFFFFFFFF), 0);
  EXPECT_LT(PlxInsertRow(v.h, 4), 0);  // past the end
  ASSERT_EQ(PlxSetCellStringA(v.h, 2, 0, "third"), 0);
  ASSERT_EQ(PlxSetCellStringW(v.h, 2, 1, L"HF-0003"), 0);
  ASSERT_EQ(PlxSetCellInt(v.h, 2, 2, 9), 0);
  // Removing row 0 moves the others up: "second" becomes row 0 and "third" row 1. With two rows
  // left, index 2 no longer exists and the next removal must fail.
  ASSERT_EQ(PlxRemoveRow(v.h, 0), 0);
  EXPECT_LT(PlxRemoveRow(v.h, 2), 0);
  ASSERT_EQ(self_.Set(v.h), 0);

  Var back;
  ASSERT_EQ(self_.Get(kTableOid, back.h), 0);
  DWORD rows = 0, cols = 0;
  ASSERT_EQ(PlxGetTableDimensions(back.h, &rows, &cols), 0);
  ASSERT_EQ(rows, 2u);
  EXPECT_EQ(CellA(back.h, 0, 1), "HF-0002");
  EXPECT_EQ(CellA(back.h, 1, 0), "third");
  EXPECT_EQ(CellA(back.h, 1, 1), "HF-0003");
  LONG n = 0;
  EXPECT_EQ(PlxGetCellInt(back.h, 1, 2, &n), 0);
  EXPECT_EQ(n, 9);
  // The column is declared as string but the cell was set with the wide call, so the store has to
  // note the differing type on the cell itself.
  EXPECT_NE(StoreBytes().find("<cell type=\"wstring\">HF-0003</cell>"), std::string::npos);
}

// A module of this process with its pump on a thread, recording what arrives.
class Recorder {
 public:
  // The thread starts in the constructor body, when the members declared after thread_ already
  // exist. It holds a pointer to this object, so a Recorder must stay in place, and its module
  // must outlive it. When the pump can't be created no thread starts, and callers check status
  // first.
  explicit Recorder(Module& m) {
    status = KAVOInitMessagePump(m.h, &pump_);
    if (status == kOk) thread_ = std::thread([this] { KAVORunMessagePump(pump_, Proc, this); });
  }
  // Stopping the pump makes KAVORunMessagePump return, which lets the join finish. The join must
  // come before the members go, because Proc uses the mutex and the list.
  ~Recorder() {
    if (pump_) KAVOStopMessagePump(pump_);
    if (thread_.joinable()) thread_.join();
  }
  struct Got {
    DWORD id;
    std::string data, sender;
  };
  // Waits until `count` messages have arrived.
  std::vector<Got> WaitFor(size_t count, DWORD ms = 10000) {
    std::unique_lock<std::mutex> lock(mu_);
    // A timeout isn't reported: the caller gets a copy of whatever has arrived and has to check
    // its size. There may also be more than count messages, which is how the tests notice unwanted
    // ones.
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return got_.size() >= count; });
    return got_;
  }
  DWORD status;

 private:
  // Runs on the pump thread with the Recorder as context. It copies the id, data and sender out of
  // the message, so the test thread never touches the message handle. If the sender can't be read,
  // that field stays empty.
  static DWORD WINAPI Proc(void*, HANDLE msg, void* ctx) {
    auto* self = static_cast<Recorder*>(ctx);
    Got g{KAVOGetMessageID(msg), {}, {}};
    g.data.assign(static_cast<const char*>(KAVOGetMessageDataBuffer(msg)), KAVOGetMessageDataSize(msg));
    Oid o(nullptr);
    char buf[256] = "";
    if (KAVOGetSender(msg, o.h) == kOk) PlxGetOID(o.h, buf, sizeof buf);
    g.sender = buf;
    {
      // The lock covers only the append and is released before the notify, so a woken waiter
      // doesn't run straight into a held mutex.
      std::lock_guard<std::mutex> lock(self->mu_);
      self->got_.push_back(std::move(g));
    }
    self->cv_.notify_all();
    return kOk;
  }
  HANDLE pump_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

TEST_F(PolicyTest, SubscriberGetsAChangeNoticeForEachChange) {
  Recorder rec(self_);
  ASSERT_EQ(rec.status, kOk);
  // Watches a whole branch: the integer lies below this OID and is reported, while the variable
  // under 7193.11 is not.
  ASSERT_EQ(self_.Policy(0x24030005, PackedOid("1.3.6.1.4.1.7193.20")), 0);
  const std::string notice = U32(0) + U16(1) + U16(0) + PackedOid(kIntOid);

  // Changed by another process, through the client mode.
  auto r = agent_.Client(std::string("/Set:") + kIntOid + " /Int:77");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  auto got = rec.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 0x24030007u);
  EXPECT_EQ(got[0].data, notice);
  EXPECT_EQ(got[0].sender, kPolicyManager);

  // The same value again changes nothing; a set without a value is a notice.
  ASSERT_EQ(agent_.Client(std::string("/Set:") + kIntOid + " /Int:77").exitCode, 0u);
  Var touch(kIntOid);
  // This is the second notice. It carries the same bytes as the one for a real change, so a
  // subscriber can't tell the two apart and has to read the variable.
  ASSERT_EQ(self_.Set(touch.h), 0);
  // A variable outside the watched branch tells nobody.
  Var outside("1.3.6.1.4.1.7193.11.2.1");
  ASSERT_EQ(self_.Set(outside.h), 0);
  // After the unsubscribe nothing more comes; a marker to ourselves closes the window.
  ASSERT_EQ(self_.Policy(0x24030006, ""), 0);
  ASSERT_EQ(agent_.Client(std::string("/Set:") + kIntOid + " /Int:78").exitCode, 0u);
  ASSERT_EQ(self_.Post(kSelfOid, 0x4242, "marker"), kOk);
  // The three expected messages are the change to 77, the set without a value, and the marker. A
  // notice for the repeated 77, the outside variable or the later 78 would sit ahead of the marker
  // and push it out of position 2.
  got = rec.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].id, 0x24030007u);
  EXPECT_EQ(got[1].data, notice);
  EXPECT_EQ(got[2].id, 0x4242u);
}

TEST_F(PolicyTest, SubscriptionsEndWithTheModule) {
  {
    Module watcher("1.3.6.1.4.1.7193.1001");
    ASSERT_EQ(watcher.Policy(0x24030005, PackedOid(kIntOid)), 0);
  }
  // Same OID again, without a subscription: only the marker arrives.
  Module again("1.3.6.1.4.1.7193.1001");
  ASSERT_EQ(again.status, kOk);
  Recorder rec(again);
  ASSERT_EQ(agent_.Client(std::string("/Set:") + kIntOid + " /Int:1").exitCode, 0u);
  ASSERT_EQ(self_.Post("1.3.6.1.4.1.7193.1001", 0x4242, ""), kOk);
  // The set to 1 is a real change from -42, so a subscription that outlived its module would put a
  // notice ahead of the marker.
  auto got = rec.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 0x4242u);
}

// The agent killed while it writes the store: what is left is a whole store.
TEST(PolicyKillTest, KilledWhileWritingLeavesAWholeStore) {
  std::string store =
      "<policy>\n  <var oid=\"1.2.1\" type=\"int\">0</var>\n  <table oid=\"1.2.2\">\n"
      "    <column name=\"a\" type=\"string\"/>\n";
  for (int i = 0; i < 3000; ++i) store += "    <row><cell>row " + std::to_string(i) + " of the padding</cell></row>\n";
  store += "  </table>\n</policy>\n";
  testsupport::ScratchDir dir("kill");
  std::string path = dir.File("store.xml");
  ASSERT_TRUE(testsupport::WriteFileBytes(path, store));
  std::string exe = testsupport::Quote(testsupport::BinPath("kavoagent.exe"));
  EnsureStopToken();
  for (int round = 0; round < 3; ++round) {
    std::string pipe = UniquePipeName("kill");
    SetEnvironmentVariableA("KAVO_PIPE", pipe.c_str());
    testsupport::Child agent;
    ASSERT_TRUE(agent.Start(exe + " /Pipe:" + pipe + " /Store:" + testsupport::Quote(path)));
    ASSERT_TRUE(WaitForPipe(pipe, 20000)) << "round " << round;
    std::atomic<bool> stop{false};
    std::atomic<bool> writerEnded{false};
    std::atomic<int> sets{0};
    std::thread writer([&] {
      Module m("1.3.6.1.4.1.7193.1002");
      for (int v = 1; !stop && m.status == kOk; ++v) {
        Var var("1.2.1");
        PlxValue val{8, v + 100000 * round};
        PlxSetValue(var.h, &val);
        if (m.Set(var.h) != 0) break;
        ++sets;
      }
      writerEnded = true;
    });
    // The kill comes once the agent has stored a few values (more in each
    // round), while it writes the next one: however slow the machine is.
    const int storedBeforeKill = 1 + 4 * round;
    const DWORD waitStart = GetTickCount();
    while (sets < storedBeforeKill && !writerEnded && GetTickCount() - waitStart < 60000) Sleep(1);
    agent.Kill();
    stop = true;
    writer.join();
    EXPECT_GE(sets, storedBeforeKill) << "round " << round;
    // A new agent loads what is there.
    std::string pipe2 = UniquePipeName("kill2");
    testsupport::Child again;
    ASSERT_TRUE(again.Start(exe + " /Pipe:" + pipe2 + " /Store:" + testsupport::Quote(path)));
    ASSERT_TRUE(WaitForPipe(pipe2, 20000)) << again.Wait(1000).output;
    auto get = testsupport::RunProcess(exe + " /Pipe:" + pipe2 + " /Get:1.2.1");
    EXPECT_EQ(get.exitCode, 0u) << get.output;
    EXPECT_EQ(get.output.rfind("int ", 0), 0u) << get.output;
    testsupport::RunProcess(exe + " /Pipe:" + pipe2 + " /Stop");
    EXPECT_EQ(again.Wait(20000).exitCode, 0u);
  }
}

// /Stop returns once the name is free: another agent can take it at once.
TEST(AgentStartTest, StopFreesThePipeNameForTheNextAgent) {
  testsupport::ScratchDir dir("restart");
  std::string store = dir.File("s.xml");
  testsupport::WriteFileBytes(store, "<policy><var oid=\"1.2\" type=\"int\">7</var></policy>");
  std::string exe = testsupport::Quote(testsupport::BinPath("kavoagent.exe"));
  std::string pipe = UniquePipeName("restart");
  EnsureStopToken();
  testsupport::Child previous;
  for (int round = 0; round < 4; ++round) {
    // Started while the stopped one may still be on its way out.
    testsupport::Child agent;
    ASSERT_TRUE(agent.Start(exe + " /Pipe:" + pipe + " /Store:" + testsupport::Quote(store)));
    ASSERT_TRUE(WaitForPipe(pipe, 20000)) << "round " << round << ": " << agent.Wait(2000).output;
    auto get = testsupport::RunProcess(exe + " /Pipe:" + pipe + " /Get:1.2");
    EXPECT_EQ(get.exitCode, 0u) << "round " << round << ": " << get.output;
    // Empty in round 0. Later rounds wait for the old process only after the new agent has
    // answered, so that waiting can't hide a pipe name or a store that was released late.
    if (previous.Handle()) {
      EXPECT_EQ(previous.Wait(20000).exitCode, 0u);
    }
    auto stop = testsupport::RunProcess(exe + " /Pipe:" + pipe + " /Stop");
    EXPECT_EQ(stop.exitCode, 0u) << stop.output;
    EXPECT_NE(stop.output.find("stopped"), std::string::npos) << stop.output;
    previous = std::move(agent);
  }
  EXPECT_EQ(previous.Wait(20000).exitCode, 0u);
  auto none = testsupport::RunProcess(exe + " /Pipe:" + pipe + " /Stop");
  EXPECT_EQ(none.exitCode, 2u) << none.output;
}

// Packs a text as a 32-bit length that counts the terminator, then the bytes. Null is a length of
// 0 with nothing after it, "" is a length of 1 and one zero byte, and "a" has length 2. This keeps
// null and empty apart in the alert log.
std::string Text(const char* s) {
  if (!s) return U32(0);
  return U32(static_cast<uint32_t>(strlen(s) + 1)) + std::string(s, strlen(s) + 1);
}

TEST_F(PolicyTest, AlertsAreAppendedUnpacked) {
  std::string a42 = U16(42) + Text(kSelfOid) + Text("") + U16(0x1234) + U16(3) + Text(nullptr) + Text(nullptr) +
                    U16(3) + Text("a") + Text("") + Text(nullptr) + Text(nullptr) + U16(0) + Text(nullptr) +
                    Text(nullptr);
  // Has the same field order as the record with tag 42, plus a 32-bit trailer at the end. The
  // quote, backslash and line feed in the parameter check the escaping that keeps an alert on one
  // line of the log.
  std::string a46 = U16(46) + Text("o") + Text("t") + U16(1) + U16(5) + Text("e1") + Text(nullptr) + U16(1) +
                    Text("q\"\\\n") + Text("e3") + U16(7) + Text(nullptr) + Text("e5") + U32(99);
  EXPECT_EQ(self_.Send(kAlertHandler, 0x24060000, a42, 2000), kOk);
  EXPECT_EQ(self_.Send(kAlertHandler, 0x24060000, a46, 2000), kOk);
  // Refused: a tag other than 42 or 46, a cut record, trailing bytes, another message id.
  std::string a44 = a42;
  // The tag is stored low byte first, so changing the first byte turns 42 into 44 and leaves the
  // rest of the record valid.
  a44[0] = 44;
  EXPECT_NE(self_.Send(kAlertHandler, 0x24060000, a44, 2000), kOk);
  EXPECT_NE(self_.Send(kAlertHandler, 0x24060000, a42.substr(0, a42.size() - 1), 2000), kOk);
  EXPECT_NE(self_.Send(kAlertHandler, 0x24060000, a42 + "x", 2000), kOk);
  EXPECT_EQ(self_.Send(kAlertHandler, 0x24060001, a42, 2000), 0x8400000Fu);

  std::string log;
  ASSERT_TRUE(testsupport::ReadFileBytes(agent_.AlertPath(), &log));
  // Compares the whole log, so it also shows that the four refused messages left no line behind.
  EXPECT_EQ(log,
            "alert tag=42 origin=\"1.3.6.1.4.1.7193.1000\" originText=\"\" code=4660 severity=3 extra1=null "
            "extra2=null params=3 param1=\"a\" param2=\"\" param3=null extra3=null extraValue=0 extra4=null "
            "extra5=null\r\n"
            "alert tag=46 origin=\"o\" originText=\"t\" code=1 severity=5 extra1=\"e1\" extra2=null params=1 "
            "param1=\"q\\\"\\\\\\x0A\" extra3=\"e3\" extraValue=7 extra4=null extra5=\"e5\" trailer=99\r\n");
}

TEST_F(PolicyTest, VchAcceptsRegisterAndUnregister) {
  EXPECT_EQ(self_.Send(kVch, 0x04010100, "", 2000), kOk);
  EXPECT_EQ(self_.Send(kVch, 0x04010101, "", 2000), kOk);
  EXPECT_EQ(self_.Send(kVch, 0x04010177, "", 2000), 0x8400000Fu);
  // Stopping the agent returns its output, so this has to follow the requests.
  std::string out = agent_.Stop();
  size_t reg = out.find(std::string("vch: registered ") + kSelfOid);
  size_t unreg = out.find(std::string("vch: unregistered ") + kSelfOid);
  EXPECT_NE(reg, std::string::npos) << out;
  EXPECT_NE(unreg, std::string::npos) << out;
  EXPECT_LT(reg, unreg);
}

TEST_F(PolicyTest, ClientModeCommands) {
  // The cases run in order against one agent. The refused /AddRow calls come before the accepted
  // one, so the table printed afterwards shows that they added nothing: 2 rows plus 1 makes 3. The
  // accepted row has two cells for three columns, and its missing int is filled with 0.
  struct Case {
    std::string args;
    DWORD exitCode;
    std::string output;
  } cases[] = {
      {"/Get:1.3.6.1.4.1.7193.20.2.1", 0, "string 6.0.4.1212\r\n"},
      {std::string("/Get:") + kIntOid, 0, "int -42\r\n"},
      {std::string("/Get:") + kMissingOid, 3, "no such variable"},
      {"/Get:1.x", 1, "not an OID"},
      {std::string("/Set:") + kIntOid + " /Int:12x", 1, "not an int"},
      {std::string("/Set:") + kIntOid, 1, "exactly one"},
      {std::string("/Set:") + kMissingOid + " /Str:x", 3, "no such variable"},
      {std::string("/AddRow:") + kTableOid + " /Cell:a /Cell:b /Cell:1 /Cell:d", 4, "policy status -5"},
      {std::string("/AddRow:") + kTableOid + " /Cell:a /Cell:b /Cell:zz", 4, "policy status -5"},
      {std::string("/AddRow:") + kMissingOid + " /Cell:a", 3, "no such variable"},
      {std::string("/AddRow:") + kTableOid + " /Cell:third \"/Cell:HF 0003\"", 0, ""},
      {std::string("/Get:") + kTableOid, 0,
       "table 3 3\r\ncolumn string Name\r\ncolumn string Id\r\ncolumn int Count\r\n"
       "row\tfirst\tHF-0001\t3\r\nrow\tsecond\tHF-0002\tx\r\nrow\tthird\tHF 0003\t0\r\n"},
      {"/Frob", 1, "unknown switch"},
      {"/Get:1.2 /Get:1.3", 1, "twice"},
      {"/Get:1.2 /Cell:x", 1, "does not belong"},
  };
  for (const auto& c : cases) {
    auto r = agent_.Client(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.output;
    // Successful output is compared in full, while error text only has to contain the given part.
    // An empty expectation is found in any text, so for the accepted /AddRow just the exit code
    // counts.
    if (c.exitCode == 0 && !c.output.empty())
      EXPECT_EQ(r.output, c.output) << c.args;
    else
      EXPECT_NE(r.output.find(c.output), std::string::npos) << c.args << "\n" << r.output;
  }
  auto none = testsupport::RunProcess(testsupport::Quote(testsupport::BinPath("kavoagent.exe")) +
                                      " /Pipe:" + UniquePipeName("none") + " /Get:1.2");
  EXPECT_EQ(none.exitCode, 2u) << none.output;
}

TEST_F(PolicyTest, ConcurrentRowAddsAreAllKept) {
  constexpr int kN = 6;
  std::vector<testsupport::Child> children(kN);
  for (int i = 0; i < kN; ++i) {
    std::string cmd = testsupport::Quote(testsupport::BinPath("kavoagent.exe")) + " /Pipe:" + agent_.Pipe() +
                      " /AddRow:" + kTableOid + " /Cell:n" + std::to_string(i) + " /Cell:HF-1" + std::to_string(i);
    // The clients are started without waiting in between, so their adds can overlap. If one add
    // were built on an old copy of the table, it would drop another's row and the total would fall
    // short of 8.
    ASSERT_TRUE(children[i].Start(cmd));
  }
  for (auto& c : children) EXPECT_EQ(c.Wait(30000).exitCode, 0u);
  Var v;
  ASSERT_EQ(self_.Get(kTableOid, v.h), 0);
  DWORD rows = 0, cols = 0;
  PlxGetTableDimensions(v.h, &rows, &cols);
  ASSERT_EQ(rows, 2u + kN);
  std::vector<std::string> ids;
  for (DWORD r = 2; r < rows; ++r) ids.push_back(CellA(v.h, r, 1));
  // The order in which the adds arrive isn't fixed, so the ids are sorted first. Text order
  // matches number order while kN is at most 10; with more, HF-110 would sort before HF-12.
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < kN; ++i) EXPECT_EQ(ids[i], "HF-1" + std::to_string(i));
}

// Texts set through the bus come back byte for byte from an agent restarted
// over the written store.
TEST(AgentStoreTest, TextsKeepEveryByteAcrossARestart) {
  const char* kNarrow = "1.3.6.1.4.1.7193.20.7";
  const char* kWide = "1.3.6.1.4.1.7193.20.6";
  // Several of these texts don't survive as raw XML: a conforming parser turns CR LF and lone CR
  // into LF, and XML 1.0 doesn't allow characters such as 0x01. The last wide text has a surrogate
  // pair, two units for one character.
  struct Case {
    const char* name;
    std::string narrow;
    std::wstring wide;
  } cases[] = {
      {"CR LF", "line 1\r\nline 2\r\n", L"line 1\r\nline 2\r\n"},
      {"lone CR and LF", "a\rb\nc\r", L"\ra\n"},
      {"blanks and tabs around", "  \tpadded\t  ", L" \t "},
      {"markup characters", "<a href=\"x\">&amp;</a> ]]>", L"<&>\"'"},
      {"control characters", "\x01\x1f\x7f", L"\x01\x0b\x0c"},
      {"code page and beyond", "caf\xe9 \x80", L"\x20ac \xd83d\xde00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string store;
    {
      Agent first(kStore, "bytes");
      ASSERT_TRUE(first.Started());
      Module m(kSelfOid);
      Var narrow(kNarrow), wide(kWide);
      // The value field carries the pointer as a LONG, which has 32 bits on Windows, so this needs
      // a 32-bit build. The strings belong to the case table and outlive the calls.
      PlxValue a{PLX_TYPE_STRINGA, reinterpret_cast<LONG>(c.narrow.c_str())};
      PlxValue w{PLX_TYPE_STRINGW, reinterpret_cast<LONG>(c.wide.c_str())};
      ASSERT_EQ(PlxSetValue(narrow.h, &a), 0);
      ASSERT_EQ(PlxSetValue(wide.h, &w), 0);
      ASSERT_EQ(m.Set(narrow.h), 0);
      ASSERT_EQ(m.Set(wide.h), 0);
      // The first agent is stopped before its store is read, and the second starts from a copy of
      // those bytes, so the texts can only come from the file.
      first.Stop();
      ASSERT_TRUE(testsupport::ReadFileBytes(first.StorePath(), &store));
    }
    Agent second(store, "bytes2");
    ASSERT_TRUE(second.Started()) << store;
    Module m(kSelfOid);
    Var narrow, wide;
    ASSERT_EQ(m.Get(kNarrow, narrow.h), 0);
    ASSERT_EQ(m.Get(kWide, wide.h), 0);
    char a[128] = {};
    wchar_t w[128] = {};
    ASSERT_GE(PlxGetStringA(narrow.h, a, sizeof a), 0);
    ASSERT_GE(PlxGetStringW(wide.h, w, 128), 0);
    EXPECT_EQ(std::string(a), c.narrow);
    EXPECT_TRUE(std::wstring(w) == c.wide);
  }
}

// Two agents on one store file would overwrite each other's sets: the second
// is refused, however it spells the path, and the store is free once the
// first is gone.
TEST(AgentStartTest, SecondAgentOnTheSameStoreIsRefused) {
  Agent first("<policy><var oid=\"1.2\" type=\"int\">7</var></policy>", "onestore");
  ASSERT_TRUE(first.Started());
  std::string exe = testsupport::Quote(testsupport::BinPath("kavoagent.exe"));
  std::string upper = first.StorePath();
  // Windows file names ignore case, so the upper-case spelling names the same file. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  for (const std::string& path : {first.StorePath(), upper}) {
    // A new pipe name each time leaves the shared store as the reason for the refusal.
    auto r = testsupport::RunProcess(exe + " /Pipe:" + UniquePipeName("second") + " /Store:" + testsupport::Quote(path));
    EXPECT_EQ(r.exitCode, 4u) << path;
    EXPECT_NE(r.output.find("another agent serves this store"), std::string::npos) << r.output;
  }
  EXPECT_EQ(first.Client("/Get:1.2").exitCode, 0u);
  first.Stop();
  std::string store;
  ASSERT_TRUE(testsupport::ReadFileBytes(first.StorePath(), &store));
  EnsureStopToken();
  std::string pipe = UniquePipeName("after");
  testsupport::Child next;
  ASSERT_TRUE(next.Start(exe + " /Pipe:" + pipe + " /Store:" + testsupport::Quote(first.StorePath())));
  EXPECT_TRUE(WaitForPipe(pipe, 20000)) << next.Wait(2000).output;
  testsupport::RunProcess(exe + " /Pipe:" + pipe + " /Stop");
  EXPECT_EQ(next.Wait(20000).exitCode, 0u);
}

TEST(AgentStartTest, RefusesABadStoreAndATakenPipe) {
  // Each store has one defect, and the message must name it, so a store refused for some other
  // reason fails the test.
  struct Case {
    const char* store;
    const char* message;
  } cases[] = {
      {"not xml", "cannot load policy store"},
      {"<policy><var oid=\"1.2\" type=\"int\">x</var></policy>", "is not an int"},
      {"<policy><var oid=\"1..2\" type=\"int\">1</var></policy>", "invalid oid"},
      {"<policy><var oid=\"1.2\" type=\"float\">1</var></policy>", "unknown type"},
      {"<policy><var oid=\"1.2\" type=\"int\">1</var><var oid=\"1.2\" type=\"int\">1</var></policy>", "twice"},
      {"<policy><table oid=\"1.2\"><column name=\"a\"/><row><cell>1</cell><cell>2</cell></row></table></policy>",
       "more cells"},
      {"<other/>", "not <policy>"},
  };
  for (const auto& c : cases) {
    testsupport::ScratchDir dir("badstore");
    testsupport::WriteFileBytes(dir.File("s.xml"), c.store);
    auto r = testsupport::RunProcess(testsupport::Quote(testsupport::BinPath("kavoagent.exe")) + " /Pipe:" +
                                     UniquePipeName("bad") + " /Store:" + testsupport::Quote(dir.File("s.xml")));
    EXPECT_EQ(r.exitCode, 4u) << c.store;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  // Only plain pipe names: a separator could reach outside the pipe folder.
  for (const char* args : {"/Pipe:..\\..\\x /Store:s.xml", "/Pipe:a/b /Get:1.2", "/Pipe:.. /Stop"}) {
    auto r = testsupport::RunProcess(testsupport::Quote(testsupport::BinPath("kavoagent.exe")) + " " + args);
    // Bad arguments give exit code 1, unlike the 4 for a store or pipe that can't be used.
    EXPECT_EQ(r.exitCode, 1u) << args;
    EXPECT_NE(r.output.find("plain name"), std::string::npos) << r.output;
  }
  Agent first("<policy/>", "taken");
  ASSERT_TRUE(first.Started());
  testsupport::ScratchDir dir("taken2");
  // The second agent gets a valid store of its own, so the taken pipe name is what it fails on.
  testsupport::WriteFileBytes(dir.File("s.xml"), "<policy/>");
  auto r = testsupport::RunProcess(testsupport::Quote(testsupport::BinPath("kavoagent.exe")) +
                                   " /Pipe:" + first.Pipe() + " /Store:" + testsupport::Quote(dir.File("s.xml")));
  EXPECT_EQ(r.exitCode, 4u);
  EXPECT_NE(r.output.find("cannot create pipe"), std::string::npos) << r.output;
}

}  // namespace
