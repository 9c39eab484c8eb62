// Hostile and careless clients against one running kavoagent: after each
// attack the agent is still there and answers a plain policy get correctly.
// Every attack talks only to the agent's own pipe, with bounded counts and
// times.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "agent_test_support.h"
#include "bus_limits.h"
#include "kavo_pipe.h"
#include "kavo_value.h"

using namespace agenttest;

namespace {

constexpr const char* kVersionOid = "1.3.6.1.4.1.7193.20.2.1";
constexpr const char* kIntOid = "1.3.6.1.4.1.7193.20.5";
constexpr const char* kTableOid = "1.3.6.1.4.1.7193.20.9";
constexpr const char* kStore =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<policy>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.20.2.1\" type=\"string\">6.0.4.1212</var>\n"
    "  <var oid=\"1.3.6.1.4.1.7193.20.5\" type=\"int\">7</var>\n"
    "  <table oid=\"1.3.6.1.4.1.7193.20.9\">\n"
    "    <column name=\"Id\" type=\"string\"/>\n"
    "    <row><cell>HF-1</cell></row>\n"
    "  </table>\n"
    "</policy>\n";

// The agent's limits and the statuses that tell a client it met one.
using kavosim::kFrameReadTimeoutMs;
using kavosim::kMaxConnections;
constexpr size_t kQueuedBytesPerModule = kavosim::kMaxQueuedBytesPerModule;
constexpr size_t kQueuedBytesAll = kavosim::kMaxQueuedBytesAll;
constexpr size_t kLargeFrameBudget = kavosim::kMaxBigFrameBytesAll;
constexpr DWORD kTooManyConnections = kavosim::kStatusTooManyConnections;
constexpr DWORD kAccessDenied = kavosim::kStatusAccessDenied;
constexpr DWORD kNoMemory = kavosim::kStatusNoMemory;

// A raw client end of the agent's pipe.
std::unique_ptr<kavosim::PipeConn> Raw(const std::string& pipe) {
  DWORD err = 0;
  unique_handle h = kavosim::ConnectPipe(kavosim::ResolvePipeName(pipe), 5000, &err);
  return h ? std::make_unique<kavosim::PipeConn>(std::move(h)) : nullptr;
}

bool WriteRaw(kavosim::PipeConn& c, const std::string& bytes) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  bool ok = WriteFile(c.Handle(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov) ||
            GetLastError() == ERROR_IO_PENDING;
  ok = ok && GetOverlappedResult(c.Handle(), &ov, &n, TRUE) && n == bytes.size();
  CloseHandle(ov.hEvent);
  return ok;
}

// Milliseconds until the agent drops the connection; INFINITE past `limitMs`.
DWORD MsUntilDropped(kavosim::PipeConn& c, DWORD limitMs) {
  DWORD start = GetTickCount();
  kavosim::Frame f;
  while (GetTickCount() - start < limitMs) {
    kavosim::Io io = c.ReadFrame(&f, limitMs - (GetTickCount() - start), nullptr);
    if (io == kavosim::Io::Broken) return GetTickCount() - start;
    if (io != kavosim::Io::Ok) break;
  }
  return INFINITE;
}

std::string Head(uint32_t type, uint32_t length) { return U32(type) + U32(length); }

class AgentAttackTest : public ::testing::Test {
 protected:
  // The plain get every attack is followed by.
  void ExpectPlainGet(const char* after) {
    SCOPED_TRACE(after);
    ASSERT_EQ(WaitForSingleObject(agent_.Process(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the agent is gone";
    Module m("1.3.6.1.4.1.7193.1201");
    ASSERT_EQ(m.status, kOk);
    Var v;
    ASSERT_EQ(m.Get(kVersionOid, v.h), 0);
    char text[64] = {};
    ASSERT_GE(PlxGetStringA(v.h, text, sizeof text), 0);
    EXPECT_STREQ(text, "6.0.4.1212");
  }

  Agent agent_{kStore, "attack"};
};

TEST_F(AgentAttackTest, IdleConnectionsBeyondTheLimitAreRefusedWithAStatus) {
  ASSERT_TRUE(agent_.Started());
  Module early("1.3.6.1.4.1.7193.1202");  // one connection, served throughout
  ASSERT_EQ(early.status, kOk);
  std::vector<std::unique_ptr<kavosim::PipeConn>> idle;
  for (int i = 0; i < 600; ++i) {
    auto c = Raw(agent_.Pipe());
    ASSERT_TRUE(c) << "connection " << i;
    idle.push_back(std::move(c));
  }
  Sleep(300);  // the refusals are written meanwhile
  size_t told = 0, cut = 0, served = 0;
  for (auto& c : idle) {
    DWORD avail = 0;
    if (!PeekNamedPipe(c->Handle(), nullptr, 0, nullptr, &avail, nullptr)) {
      ++cut;  // refused while many were: closed without a word
    } else if (avail == 0) {
      ++served;
    } else {
      kavosim::Frame f;
      ASSERT_EQ(c->ReadFrame(&f, 1000, nullptr), kavosim::Io::Ok);
      EXPECT_EQ(f.type, kavosim::kFrameReply);
      EXPECT_EQ(f.payload, U32(kTooManyConnections));
      ++told;
    }
  }
  EXPECT_EQ(served, kMaxConnections - 1);
  EXPECT_EQ(told + cut, 600 - served);
  EXPECT_GT(told, 0u);
  // A new client is told why (once the refused ones held open are let go); one that was there goes on.
  Sleep(1500);
  Module late("1.3.6.1.4.1.7193.1203");
  EXPECT_EQ(late.status, kTooManyConnections);
  Var v;
  EXPECT_EQ(early.Get(kVersionOid, v.h), 0);
  idle.clear();
  Sleep(500);
  ExpectPlainGet("600 idle connections");
}

TEST_F(AgentAttackTest, PostsToAModuleThatNeverPumpsStopAtTheByteLimits) {
  ASSERT_TRUE(agent_.Started());
  Module sender("1.3.6.1.4.1.7193.1210");
  ASSERT_EQ(sender.status, kOk);
  const std::string mb(1u << 20, 'p');
  // 17 parked modules, 10 posts of 1 MB each: 8 fit each module, 128 in all.
  std::vector<std::unique_ptr<Module>> parked;
  size_t accepted = 0, refused = 0;
  std::vector<size_t> perModule;
  for (int i = 0; i < 17; ++i) {
    std::string oid = "1.3.6.1.4.1.7193.1211." + std::to_string(i);
    parked.push_back(std::make_unique<Module>(oid.c_str()));
    ASSERT_EQ(parked.back()->status, kOk);
    size_t here = 0;
    for (int p = 0; p < 10; ++p) {
      DWORD s = sender.Post(oid.c_str(), 0x1006, mb);
      if (s == kOk) {
        ++here;
      } else {
        EXPECT_EQ(s, kNoMemory);
        ++refused;
      }
    }
    perModule.push_back(here);
    accepted += here;
  }
  EXPECT_EQ(perModule[0], kQueuedBytesPerModule / mb.size());
  EXPECT_EQ(accepted, kQueuedBytesAll / mb.size());
  EXPECT_EQ(perModule[16], 0u);
  EXPECT_EQ(refused, 170 - accepted);
  ExpectPlainGet("posts beyond the byte limit");
  // What a module leaves behind is freed with it.
  parked.clear();
  std::string oid = "1.3.6.1.4.1.7193.1212";
  Module fresh(oid.c_str());
  EXPECT_EQ(sender.Post(oid.c_str(), 0x1006, mb), kOk);
}

TEST_F(AgentAttackTest, FramesTooLongOrLeftHalfAreDropped) {
  ASSERT_TRUE(agent_.Started());
  struct Case {
    const char* name;
    std::string bytes;
    DWORD atLeastMs, atMostMs;
  } cases[] = {
      {"huge length field", Head(kavosim::kFrameSend, 0xFFFFFFF0u), 0, 3000},
      {"one byte above the frame limit", Head(kavosim::kFrameSend, kavosim::kMaxClientFramePayload + 1), 0, 3000},
      {"half a frame, then nothing",
       Head(kavosim::kFrameRegister, 64) + std::string(32, '\x01'), kFrameReadTimeoutMs - 1000,
       kFrameReadTimeoutMs + 8000},
      {"a head cut short", std::string("\x03\x00\x00", 3), kFrameReadTimeoutMs - 1000, kFrameReadTimeoutMs + 8000},
  };
  // 40 heads that claim the largest frame at once: large frames share a budget
  // of 256 MB, so 16 are read and the others dropped at once.
  std::vector<std::unique_ptr<kavosim::PipeConn>> claims;
  for (int i = 0; i < 40; ++i) {
    claims.push_back(Raw(agent_.Pipe()));
    ASSERT_TRUE(claims.back());
    ASSERT_TRUE(WriteRaw(*claims.back(), Head(kavosim::kFrameSend, kavosim::kMaxClientFramePayload)));
  }
  Sleep(1500);
  size_t dropped = 0;
  for (auto& c : claims) {
    DWORD avail = 0;
    if (!PeekNamedPipe(c->Handle(), nullptr, 0, nullptr, &avail, nullptr)) ++dropped;
  }
  EXPECT_EQ(dropped, 40u - kLargeFrameBudget / kavosim::kMaxClientFramePayload);
  std::vector<std::unique_ptr<kavosim::PipeConn>> conns;
  for (auto& c : cases) {
    conns.push_back(Raw(agent_.Pipe()));
    ASSERT_TRUE(conns.back()) << c.name;
    ASSERT_TRUE(WriteRaw(*conns.back(), c.bytes)) << c.name;
  }
  DWORD start = GetTickCount();
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    DWORD waited = MsUntilDropped(*conns[i], cases[i].atMostMs - (GetTickCount() - start));
    ASSERT_NE(waited, INFINITE) << "the connection was not dropped";
    DWORD since = GetTickCount() - start;
    EXPECT_GE(since, cases[i].atLeastMs);
  }
  ExpectPlainGet("frames too long or left half");
  for (auto& c : claims) EXPECT_NE(MsUntilDropped(*c, 5000), INFINITE);
}

TEST_F(AgentAttackTest, OnlyTheStarterCanStopTheAgent) {
  ASSERT_TRUE(agent_.Started());
  for (const std::string& token : {std::string(), std::string("guess"), std::string(200, 'x')}) {
    auto c = Raw(agent_.Pipe());
    ASSERT_TRUE(c);
    ASSERT_EQ(c->WriteFrame(kavosim::kFrameStopAgent, token, 2000, nullptr), kavosim::Io::Ok);
    kavosim::Frame f;
    ASSERT_EQ(c->ReadFrame(&f, 5000, nullptr), kavosim::Io::Ok) << token;
    EXPECT_EQ(f.payload, U32(kAccessDenied)) << token;
  }
  // The command line with another token is refused too.
  auto r = testsupport::RunProcess("cmd /c set KAVO_STOP_TOKEN=other&& " +
                                   testsupport::Quote(testsupport::BinPath("kavoagent.exe")) + " /Pipe:" +
                                   agent_.Pipe() + " /Stop");
  EXPECT_EQ(r.exitCode, 4u) << r.output;
  Sleep(200);
  ExpectPlainGet("stop frames from a client");
  // The starter's own stop still works.
  agent_.Stop();
  EXPECT_EQ(WaitForSingleObject(agent_.Process(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST_F(AgentAttackTest, SetsThatWouldRetypeAVariableOrLoseBytesAreRefused) {
  ASSERT_TRUE(agent_.Started());
  std::string before;
  ASSERT_TRUE(testsupport::ReadFileBytes(agent_.StorePath(), &before));
  Module m("1.3.6.1.4.1.7193.1220");
  ASSERT_EQ(m.status, kOk);
  using kavosim::ValueType;
  auto scalar = [](const char* oid, ValueType t) {
    kavosim::Variable v;
    kavosim::ParseOid(oid, &v.oid);
    v.value.type = t;
    v.value.i = 1;
    v.value.a = "text";
    v.value.w = L"text";
    return v;
  };
  auto table = [](const char* oid, size_t columns, size_t rows, ValueType colType) {
    kavosim::Variable v;
    kavosim::ParseOid(oid, &v.oid);
    v.value.type = ValueType::Table;
    for (size_t c = 0; c < columns; ++c) v.value.table.columns.push_back({"c" + std::to_string(c), colType});
    for (size_t r = 0; r < rows; ++r)
      v.value.table.rows.emplace_back(columns, kavosim::DefaultCell(colType));
    return v;
  };
  struct Case {
    const char* name;
    kavosim::Variable set;
  } cases[] = {
      {"int to string", scalar(kIntOid, ValueType::StrA)},
      {"int to wstring", scalar(kIntOid, ValueType::StrW)},
      {"string to int", scalar(kVersionOid, ValueType::Int)},
      {"int to a large table", table(kIntOid, 1, 100000, ValueType::StrA)},
      {"table to int", scalar(kTableOid, ValueType::Int)},
      {"table with another column count", table(kTableOid, 2, 1, ValueType::StrA)},
      {"table with another column type", table(kTableOid, 1, 1, ValueType::Int)},
      {"narrow text holding a NUL", [&] {
         auto v = scalar(kVersionOid, ValueType::StrA);
         v.value.a = std::string("6.0\0tail", 8);
         return v;
       }()},
      {"cell holding a NUL", [&] {
         auto v = table(kTableOid, 1, 1, ValueType::StrA);
         v.value.table.rows[0][0].a = std::string("HF\0", 3);
         return v;
       }()},
  };
  for (auto& c : cases) {
    std::string package;
    ASSERT_TRUE(kavosim::EncodeVariable(c.set, &package)) << c.name;
    EXPECT_EQ(m.Policy(0x24030002, package), -5) << c.name;
  }
  // The agent's own row addition: packed table OID, cell count, length and text of each.
  const std::string cell("HF\0x", 4);
  EXPECT_EQ(m.Policy(0x2403F001, PackedOid(kTableOid) + U32(1) + U32(4) + cell), -5) << "row with a NUL";
  std::string after;
  ASSERT_TRUE(testsupport::ReadFileBytes(agent_.StorePath(), &after));
  EXPECT_EQ(after, before);
  Var i;
  ASSERT_EQ(m.Get(kIntOid, i.h), 0);
  LONG n = 0;
  EXPECT_EQ(PlxGetInt(i.h, &n), 0);
  EXPECT_EQ(n, 7);
  // A set of the same type goes through.
  kavosim::Variable ok = scalar(kIntOid, ValueType::Int);
  std::string package;
  kavosim::EncodeVariable(ok, &package);
  EXPECT_EQ(m.Policy(0x24030002, package), 0);
  ExpectPlainGet("retyping sets");
}

// A sender that goes away while its send waits ends its registration at once.
TEST_F(AgentAttackTest, SenderThatGoesAwayMidSendIsUnregisteredAtOnce) {
  ASSERT_TRUE(agent_.Started());
  const char* kGone = "1.3.6.1.4.1.7193.1230";
  const char* kParked = "1.3.6.1.4.1.7193.1231";
  Module parked(kParked);  // no pump: the send waits for ever
  Module probe("1.3.6.1.4.1.7193.1232");
  ASSERT_EQ(parked.status, kOk);
  auto raw = Raw(agent_.Pipe());
  ASSERT_TRUE(raw);
  kavosim::Frame f;
  ASSERT_EQ(raw->WriteFrame(kavosim::kFrameRegister, PackedOid(kGone), 2000, nullptr), kavosim::Io::Ok);
  ASSERT_EQ(raw->ReadFrame(&f, 2000, nullptr), kavosim::Io::Ok);
  std::string send = U32(0) + U32(0x1001) + U32(INFINITE) + PackedOid(kParked) + "waits";
  ASSERT_EQ(raw->WriteFrame(kavosim::kFrameSend, send, 2000, nullptr), kavosim::Io::Ok);
  Sleep(300);
  // Registered and without a pump: a send to it times out.
  EXPECT_EQ(probe.Send(kGone, 0x1001, "x", 200), 0x84000006u);
  raw.reset();  // as when its process is killed
  DWORD start = GetTickCount();
  DWORD s = 0;
  do {
    s = probe.Send(kGone, 0x1001, "x", 50);
  } while (s != 0x84000005u && GetTickCount() - start < 3000);
  EXPECT_EQ(s, 0x84000005u) << "still registered";
  ExpectPlainGet("a sender gone mid-send");
}

}  // namespace
