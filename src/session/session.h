// The registry-backed session of one multi-fix run: the session key, its
// value primitives, the ten numbered items, the processed-hotfix list and the
// Session object that opens (or creates) the session under the session mutex.
#pragma once
#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utils.h"

// Session key under HKEY_LOCAL_MACHINE.
inline constexpr char kSessionKeyPath[] = "SOFTWARE\\Varnok\\Zelmar\\HotFix";
// Serialises session opening between controller processes (no namespace prefix).
inline constexpr char kSessionMutexName[] = "88966103-E7E3-4c03-9002-20E6494FCDD8";

// ---- registry primitives (session key unless a key path is given) ----------
// None of them writes to the trace log.

// Opens keyPath under HKLM with KEY_READ and queries into a 4-byte buffer; true
// only when that succeeds and the value is a REG_DWORD of exactly 4 bytes.
// `value` is written only on success.
bool ReadRegDword(const std::string& keyPath, const std::string& valueName, int32_t& value);
bool ReadRegDword(const std::string& keyPath, const std::string& valueName, uint32_t& value);
// A REG_SZ of the session key; the text is cut at its first NUL (or ends with
// the data when it holds none).
bool ReadRegString(const std::string& valueName, std::string& text);
// Create-or-open the session key with KEY_ALL_ACCESS and set a REG_DWORD (4 bytes).
bool WriteRegDword(const std::string& valueName, int32_t value);
// As WriteRegDword, a REG_SZ of length + 1 bytes (the NUL is stored).
bool WriteRegString(const std::string& valueName, const std::string& text);
// Deletes a value of the session key; a value or key that does not exist is success.
bool DeleteRegValue(const std::string& valueName);
// Stored form: the numbers in order, "%d", separated by ", "; empty list = "".
bool WriteRegIntList(const std::string& valueName, const std::vector<int32_t>& values);
// Reads the stored form back (order and duplicates kept, empty pieces dropped);
// false when the value cannot be read or a piece is not a number.
bool ReadRegIntList(const std::string& valueName, std::vector<int32_t>& values);
// Text form used by WriteRegIntList / ReadRegIntList.
std::string FormatIntList(const std::vector<int32_t>& values);
bool ParseIntList(const std::string& text, std::vector<int32_t>& values);

// ---- items -----------------------------------------------------------------

// Index of a numbered item, stored as "sn<index>". 0-4 volatile, 5-9 persistent.
enum SessionItemId : int {
  MultiFixProcessed = 0,       // marker
  HotfixesFailed = 1,          // marker
  SelectedHotfixIndex = 2,     // Index of the selected hotfix
  PrologExecuted = 3,          // marker
  InternalError = 4,           // marker
  RebootRequest = 5,           // marker
  PostponedRebootRequest = 6,  // marker
  RebootRequestDate = 7,       // UTC yyyymmdd
  RebootRequestTime = 8,       // UTC hhmmss
  KroRestart = 9,              // marker
};
inline constexpr int kSessionItemCount = 10;
inline constexpr int kFirstPersistentItem = 5;

// Registry value names: "sn0".."sn9", and "snl0" for the processed list.
std::string SessionItemValueName(int index);
inline constexpr char kProcessedListValueName[] = "snl0";

struct SessionItem {
  bool present = false;  // the registry value exists as a REG_DWORD
  int32_t value = 0;     // 0 when absent after loading
};

struct SessionList {
  bool present = false;
  std::vector<int32_t> values;  // ordered, duplicates allowed
};

// ---- session handlers --------------------------------------------------------

// A session handler: its instance (a ProcessIdentity, base/utils.h) and its
// lower-cased main-module path.
struct SessionHandler {
  ProcessIdentity process;
  std::string path;
};

// ---- the session -------------------------------------------------------------

class Session {
 public:
  // Opens the stored session or creates a new one (isOpen tells which worked).
  // Never throws for a failed opening.
  Session();
  // Tag for a Session that does not open: it only holds items loaded or set by
  // the caller (tools and tests working on the stored data).
  struct NoOpen {};
  explicit Session(NoOpen);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads all items and the list from the registry; always true.
  bool InitData();
  // Stores all items and the list (absent ones are deleted); stops at the
  // first failure and returns false.
  bool WriteData();
  // Makes items 0-4 absent and stores.
  bool ResetVolatileData();
  // Replaces the processed list by `values` (present) and stores.
  bool SetProcessedHotfixes(const std::vector<int32_t>& values);
  // Marks the run as broken (item InternalError present with value 0) and stores.
  bool SetInternalError();

  // Items. Each Store* changes one item and stores everything (WriteData);
  // false when the store fails, which the caller logs in its own words.
  bool HasItem(SessionItemId id) const { return items[id].present; }
  int32_t ItemValue(SessionItemId id) const { return items[id].value; }
  // Present with the value 0: a marker, whose presence alone carries meaning.
  bool StoreMarker(SessionItemId id);
  bool StoreValue(SessionItemId id, int32_t value);
  bool StoreAbsent(SessionItemId id);
  // Absent in memory only; stored with the next store.
  void ClearItem(SessionItemId id) { items[id].present = false; }

  // The processed-hotfix list.
  bool IsProcessed(int32_t index) const;
  // The list, or an empty one (traced so) when it is absent.
  std::vector<int32_t> ProcessedOrEmpty() const;
  // Stores `values` sorted ascending with repeated numbers dropped.
  bool StoreProcessed(std::vector<int32_t> values);
  // Adds `index` to the list (an absent list counts as empty) and stores it.
  bool AddProcessed(int32_t index);
  // Makes the list absent and empty and stores.
  bool DropProcessed();

  // Records the update-agent instance among this process's ancestors; always true.
  static bool RegisterKro();
  // True when the registered update-agent instance is not the one that started
  // this process (or none can be found while one is registered).
  static bool CheckKroRestart();

  bool isOpen = false;
  bool isCreated = false;
  bool configChanged = false;
  std::string curConfigVersion;  // "version" stored before this run, or "n/a"
  std::string curConfigId;       // "config" stored before this run, or "n/a"
  std::string newConfigVersion;  // from the multi-fix description
  std::string newConfigId;
  std::array<SessionItem, kSessionItemCount> items{};
  SessionList processedHotfixes;

 private:
  // Opening, step by step (session_open.cpp).
  bool OpenSession();
  // Reads the description's version and id and the stored ones ("n/a" when
  // missing); false when the description lacks either.
  bool ReadDescriptionIdentity();
  // Sets configChanged; true when the description is the session's.
  bool DescriptionUnchanged();
  bool ReopenSession(const SessionHandler& stored);
  bool CreateNewSession(const SessionHandler& own);
};
