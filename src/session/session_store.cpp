// The session key's value primitives and the Session's load and store of its
// items and processed-hotfix list.
#include "session/session.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/handles.h"
#include "base/system_text.h"
#include "base/tracelog.h"
#include "base/utils.h"

namespace {

// A REG_DWORD is exactly this many bytes.
constexpr DWORD kDwordBytes = sizeof(DWORD);

// Works on the raw DWORD so that both ReadRegDword overloads share one set of checks and differ
// only in their final cast.
bool QueryDword(const std::string& keyPath, const std::string& valueName, DWORD& out) {
  unique_hkey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    return false;
  DWORD type = REG_NONE;
  DWORD data = 0;
  // On input this is the room in data, on return the stored size. A longer value makes the query
  // fail, but a shorter one succeeds, so the size is compared afterwards: a REG_DWORD of 2 bytes
  // comes back with size 2 and is refused.
  DWORD size = kDwordBytes;
  if (RegQueryValueExA(key.get(), valueName.c_str(), nullptr, &type,
                       reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS)
    return false;
  // A value of another size was not written as a number: it is no value.
  if (type != REG_DWORD || size != kDwordBytes) return false;
  out = data;
  return true;
}

// Creates missing parent keys too, so the first write needs no setup. The key is non-volatile for
// all items: items 0-4 go away only when ResetVolatileData drops them, not at a restart.
bool OpenSessionKeyForWrite(unique_hkey& key) {
  return RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSessionKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_ALL_ACCESS, nullptr, key.put(), nullptr) == ERROR_SUCCESS;
}

}  // namespace

bool ReadRegDword(const std::string& keyPath, const std::string& valueName, int32_t& value) {
  DWORD data = 0;
  if (!QueryDword(keyPath, valueName, data)) return false;
  value = static_cast<int32_t>(data);
  return true;
}

// The session id is read through this overload. It is a process id written through a signed cast,
// and the same 32 bits come back unsigned: a stored -1 reads as 4294967295.
bool ReadRegDword(const std::string& keyPath, const std::string& valueName, uint32_t& value) {
  DWORD data = 0;
  if (!QueryDword(keyPath, valueName, data)) return false;
  value = static_cast<uint32_t>(data);
  return true;
}

bool ReadRegString(const std::string& valueName, std::string& text) {
  unique_hkey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionKeyPath, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    return false;
  std::string read;
  DWORD type = REG_NONE;
  if (!ReadRegValueText(key.get(), valueName.c_str(), read, &type) || type != REG_SZ) return false;
  text = std::move(read);
  return true;
}

bool WriteRegDword(const std::string& valueName, int32_t value) {
  unique_hkey key;
  if (!OpenSessionKeyForWrite(key)) return false;
  DWORD data = static_cast<DWORD>(value);
  return RegSetValueExA(key.get(), valueName.c_str(), 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&data), kDwordBytes) == ERROR_SUCCESS;
}

bool WriteRegString(const std::string& valueName, const std::string& text) {
  unique_hkey key;
  if (!OpenSessionKeyForWrite(key)) return false;
  // A text with an inner NUL is stored whole, but ReadRegString returns only the part before it.
  return RegSetValueExA(key.get(), valueName.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

bool DeleteRegValue(const std::string& valueName) {
  unique_hkey key;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionKeyPath, 0, KEY_ALL_ACCESS, key.put());
  // WriteData deletes each absent item on every store, written before or not, so a missing key or
  // value must not stop it.
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) return false;
  rc = RegDeleteValueA(key.get(), valueName.c_str());
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

std::string FormatIntList(const std::vector<int32_t>& values) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (int32_t v : values) texts.push_back(IntToString(v));
  return JoinStrings(texts, ",", " ");
}

bool ParseIntList(const std::string& text, std::vector<int32_t>& values) {
  std::vector<std::string> pieces;
  // An empty text has no pieces and parses to an empty list with true. That keeps a stored empty
  // list distinct from an absent one.
  SplitString(text, ",", " ", false, true, pieces);
  std::vector<int32_t> parsed;
  parsed.reserve(pieces.size());
  for (const std::string& piece : pieces) {
    int32_t v = 0;
    if (!StringToInt(piece, v)) {
      // A failed parse empties the caller's list instead of leaving a partial result: "3, x, 5"
      // gives false and no values, not {3}.
      values.clear();
      return false;
    }
    parsed.push_back(v);
  }
  values = std::move(parsed);
  return true;
}

bool WriteRegIntList(const std::string& valueName, const std::vector<int32_t>& values) {
  return WriteRegString(valueName, FormatIntList(values));
}

// The two failures leave different results: an unreadable value does not touch the caller's list,
// a malformed one clears it.
bool ReadRegIntList(const std::string& valueName, std::vector<int32_t>& values) {
  std::string text;
  if (!ReadRegString(valueName, text)) return false;
  return ParseIntList(text, values);
}

std::string SessionItemValueName(int index) { return "sn" + IntToString(index); }

// ---- Session: load and store ------------------------------------------------

bool Session::InitData() {
  Log scope("Session::InitData", 5);
  for (int i = 0; i < kSessionItemCount; ++i) {
    int32_t value = 0;
    // A value that is missing, unreadable or of the wrong type simply becomes absent, and the next
    // WriteData deletes it from the key.
    items[i].present = ReadRegDword(kSessionKeyPath, SessionItemValueName(i), value);
    items[i].value = items[i].present ? value : 0;
  }
  std::vector<int32_t> list;
  processedHotfixes.present = ReadRegIntList(kProcessedListValueName, list);
  if (processedHotfixes.present)
    processedHotfixes.values = std::move(list);
  else
    processedHotfixes.values.clear();
  return true;
}

// Writes the whole state, not just the last change, so the items must have been loaded with
// InitData first: absent items in a fresh object would delete the stored ones. OpenSession loads
// before CreateNewSession resets, which is how items 5-9 survive a new session.
bool Session::WriteData() {
  Log scope("Session::WriteData", 5);
  bool ok = true;
  // There is no rollback. If sn4 fails, sn0 to sn3 are already stored, while sn5 to sn9 and the
  // list keep their old registry contents.
  for (int i = 0; i < kSessionItemCount && ok; ++i) {
    const std::string name = SessionItemValueName(i);
    ok = items[i].present ? WriteRegDword(name, items[i].value) : DeleteRegValue(name);
  }
  if (ok) {
    ok = processedHotfixes.present
             ? WriteRegIntList(kProcessedListValueName, processedHotfixes.values)
             : DeleteRegValue(kProcessedListValueName);
  }
  return ok;
}

bool Session::ResetVolatileData() {
  Log scope("Session::ResetVolatileData", 5);
  // Only the presence flag is cleared; ItemValue can still return the old number, so callers must
  // ask HasItem first.
  for (int i = 0; i < kFirstPersistentItem; ++i) items[i].present = false;
  return WriteData();
}

bool Session::SetProcessedHotfixes(const std::vector<int32_t>& values) {
  // An empty vector gives a present list stored as "", unlike DropProcessed, which deletes the
  // value.
  processedHotfixes.values = values;
  processedHotfixes.present = true;
  return WriteData();
}

bool Session::SetInternalError() { return StoreMarker(InternalError); }

// ---- Session: items and the processed list ----------------------------------

bool Session::StoreMarker(SessionItemId id) { return StoreValue(id, 0); }

bool Session::StoreValue(SessionItemId id, int32_t value) {
  // Memory changes before the store and stays changed when it fails.
  // StoreValue(SelectedHotfixIndex, 3) sets sn2 to 3 and rewrites the other items as they stand.
  items[id] = {true, value};
  return WriteData();
}

bool Session::StoreAbsent(SessionItemId id) {
  ClearItem(id);
  return WriteData();
}

bool Session::IsProcessed(int32_t index) const {
  const std::vector<int32_t>& list = processedHotfixes.values;
  return processedHotfixes.present && std::find(list.begin(), list.end(), index) != list.end();
}

std::vector<int32_t> Session::ProcessedOrEmpty() const {
  if (processedHotfixes.present) return processedHotfixes.values;
  LogMessage("cannot get list of already processed hotfixes, assume it is empty");
  return {};
}

bool Session::StoreProcessed(std::vector<int32_t> values) {
  // std::unique drops only neighbouring repeats, so the sort must come first: {5, 2, 5} becomes
  // {2, 5, 5}, then {2, 5}.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return SetProcessedHotfixes(values);
}

bool Session::AddProcessed(int32_t index) {
  std::vector<int32_t> values = ProcessedOrEmpty();
  // Adding a number already in the list is harmless, since StoreProcessed drops the repeat.
  values.push_back(index);
  return StoreProcessed(std::move(values));
}

bool Session::DropProcessed() {
  processedHotfixes.present = false;
  processedHotfixes.values.clear();
  return WriteData();
}
