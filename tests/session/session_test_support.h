// Helpers for the session tests: a guard that saves and restores the session
// key, reading the trace log of one process, registry probes, and a scratch
// folder with the session probe program and a multi-fix description.
#pragma once
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paths.h"
#include "process.h"

namespace sessiontest {

// Empty when no other process holds the session mutex; otherwise a text that
// says so and names the running processes that open sessions. Taking the
// mutex here to see settles one that was left abandoned.
std::string SessionMutexHolder();

// Saves every value of HKLM\SOFTWARE\Varnok\Zelmar\HotFix (32-bit view) on
// construction and empties the key, so that no session of a process still
// running (an update agent left over, say) is taken for the test's; on
// destruction puts the saved values back (or removes the key when there was
// none). A session mutex held by another process fails the test, naming it.
class SessionKeyGuard {
 public:
  SessionKeyGuard();
  ~SessionKeyGuard();
  SessionKeyGuard(const SessionKeyGuard&) = delete;
  SessionKeyGuard& operator=(const SessionKeyGuard&) = delete;
  // Removes every value of the session key (and the key itself).
  static void Clear();

 private:
  struct Value {
    std::string name;
    DWORD type;
    std::string data;
  };
  bool existed_ = false;
  std::vector<Value> values_;
};

// While it lives, the session key can be read but not written: its DACL
// grants only KEY_READ (and the rights to put the old DACL back). Active()
// tells whether the system refuses the writes.
class ReadOnlySessionKey {
 public:
  ReadOnlySessionKey();
  ~ReadOnlySessionKey();
  ReadOnlySessionKey(const ReadOnlySessionKey&) = delete;
  ReadOnlySessionKey& operator=(const ReadOnlySessionKey&) = delete;
  bool Active() const { return active_; }

 private:
  std::string saved_;  // the key's security descriptor (DACL) before
  bool applied_ = false;
  bool active_ = false;
};

// Raw access to values of the session key.
struct RegValue {
  DWORD type = REG_NONE;
  std::string data;  // bytes as stored
};
std::optional<RegValue> GetValue(const std::string& name);
bool SetValue(const std::string& name, DWORD type, const std::string& data);
bool SetDword(const std::string& name, uint32_t value);
bool SetString(const std::string& name, const std::string& text);  // stores the NUL
bool DeleteValue(const std::string& name);
// The value as a REG_DWORD, or nothing when it is absent or of another type.
std::optional<uint32_t> GetDword(const std::string& name);
// The value as a REG_SZ without its terminator, or nothing.
std::optional<std::string> GetString(const std::string& name);

// Trace log lines written after construction, by one process.
class TraceCapture {
 public:
  TraceCapture();
  // The texts (after the prefix; message lines keep their leading TAB) that
  // process `pid` wrote since construction.
  std::vector<std::string> Lines(DWORD pid) const;
  // Message texts only (TAB removed).
  std::vector<std::string> Messages(DWORD pid) const;
  bool HasMessage(DWORD pid, const std::string& text) const;

 private:
  std::string path_;
  size_t offset_ = 0;
};

// A scratch folder with a copy of session_probe.exe (and more copies under
// other names, such as kroagent.exe) and a hotfix.xml beside them.
class ProbeDir {
 public:
  ProbeDir();
  const std::string& Path() const { return dir_.Path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  // Copies the probe under another name into the folder.
  bool AddCopy(const std::string& name) const;
  // Writes hotfix.xml with the given version and id; an empty text leaves its
  // element out.
  bool WriteDescription(const std::string& version, const std::string& id) const;
  // Runs `exe args` in the folder (exe defaults to the probe).
  testsupport::ProcessResult Run(const std::string& args, const std::string& exe = "") const;
  std::string ProbePath() const { return dir_.File("session_probe.exe"); }

 private:
  testsupport::ScratchDir dir_;
};

// The value after "key=" on the probe's output line that starts with it
// (up to the end of the line), or "" when missing. `occurrence` picks the
// n-th such line (probes nested through spawn each print their own).
std::string Field(const std::string& output, const std::string& key, int occurrence = 0);
// The process id printed on the n-th "self=" line.
DWORD SelfPid(const std::string& output, int occurrence = 0);

// The messages appear in this order (others may come between them).
::testing::AssertionResult InOrder(const std::vector<std::string>& messages,
                                   const std::vector<std::string>& expected);

}  // namespace sessiontest
