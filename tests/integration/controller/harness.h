// Whole-process test harness for patchwarden: a private folder holding copies
// of the controller and the agent stand-in beside their own hotfix.xml, the
// session key saved and restored around each test, and the trace log lines of
// one child process.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "paths.h"

namespace ctltest {

inline constexpr char kSessionKey[] = "SOFTWARE\\Varnok\\Zelmar\\HotFix";
inline constexpr char kSessionMutex[] = "88966103-E7E3-4c03-9002-20E6494FCDD8";
inline constexpr DWORD kSkip = 11038;
inline constexpr DWORD kRetryAtStartup = 0x40000001;
inline constexpr DWORD kRetryAtOnce = 0x80000001;

// ---- the session key (32-bit view, as the controller sees it) ----------------
bool SetDword(const std::string& name, DWORD value);
bool SetString(const std::string& name, const std::string& value);
bool SetValue(const std::string& name, DWORD type, const std::string& bytes);
bool DeleteValue(const std::string& name);
// A REG_SZ in another key under HKLM (created when missing).
bool SetStringIn(const std::string& path, const std::string& name, const std::string& value);
std::optional<DWORD> GetDword(const std::string& name);
std::optional<std::string> GetString(const std::string& name);
// REG_DWORD, REG_SZ, ... or nothing when the value does not exist.
std::optional<DWORD> GetType(const std::string& name);
// "sn<index>"
std::string Item(int index);
// Deletes sn0..sn9 and snl0.
void ClearItems();

// All values of the session key, with their types and bytes.
struct RegValue {
  std::string name;
  DWORD type = 0;
  std::string data;
  bool operator==(const RegValue&) const = default;
};
std::vector<RegValue> ReadSessionKey(bool* keyExists = nullptr);
std::vector<RegValue> ReadKey(const std::string& path, bool* keyExists = nullptr);

// Saves a key's values on construction and puts them back on destruction; a
// key that did not exist is removed again.
class RegistryKeyGuard {
 public:
  explicit RegistryKeyGuard(std::string path);
  ~RegistryKeyGuard();
  RegistryKeyGuard(const RegistryKeyGuard&) = delete;
  RegistryKeyGuard& operator=(const RegistryKeyGuard&) = delete;

 private:
  std::string path_;
  bool existed_ = false;
  std::vector<RegValue> values_;
};

// The session key saved, then emptied for the test: a session left by a
// process that still runs would otherwise refuse the test's controllers. A
// session mutex held by another process fails the test, naming it.
class SessionKeyGuard : public RegistryKeyGuard {
 public:
  SessionKeyGuard();
};

// ---- the trace log -------------------------------------------------------------
std::string TraceLogPath();
// Current size of the trace file (0 when there is none).
size_t TraceLogSize();
struct TraceLine {
  DWORD pid = 0;
  bool message = false;  // a TAB-indented message line (else a scope or plain line)
  std::string text;      // without prefix and TAB
};
// Lines written after `offset`, of process `pid` (0: all processes).
std::vector<TraceLine> TraceLinesSince(size_t offset, DWORD pid);

// ---- descriptions and folders ----------------------------------------------------
// A multi-fix description without hotfixes (or with the given content and
// entries), with the given version, id and (when given) debug level text.
std::string Description(const std::string& version, const std::string& id,
                        const std::string& debugLevel = "", const std::string& entries = "",
                        const std::string& content = "");

class ControllerFolder {
 public:
  explicit ControllerFolder(const std::string& description);
  const std::string& Path() const { return dir_.Path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string Controller() const { return dir_.File("patchwarden.exe"); }
  std::string Agent() const { return dir_.File("kroagent.exe"); }
  // patchwarden's start-up and dispatch, printing the effective debug level.
  std::string LevelProbe() const { return dir_.File("levelprobe.exe"); }
  std::string DescriptionPath() const { return dir_.File("hotfix.xml"); }
  void WriteDescription(const std::string& text) const;

 private:
  testsupport::ScratchDir dir_;
};

// ---- runs ----------------------------------------------------------------------------
struct RunResult {
  bool started = false;
  bool timedOut = false;
  DWORD exitCode = 0;
  DWORD pid = 0;
  std::string output;
  std::vector<TraceLine> lines;     // this process's trace lines of the run
  std::vector<std::string> messages;  // the message lines among them
  std::vector<std::string> texts;     // the text of every line, scopes included
  bool HasLine(const std::string& text) const;
  bool HasMessage(const std::string& text) const;
};
// Starts `commandLine`, waits, and collects the trace lines of that process.
RunResult RunLogged(const std::string& commandLine, DWORD timeoutMs = 60000);

// `expected` occur in `actual` in this order (other lines may come between).
::testing::AssertionResult InOrder(const std::vector<std::string>& actual,
                                   const std::vector<std::string>& expected);

// Makes the session belong to this test process (CreateSession run from here)
// and removes every item; fails the test when that does not work.
void OwnSession(const ControllerFolder& folder);

std::string Hex(DWORD value);

}  // namespace ctltest
