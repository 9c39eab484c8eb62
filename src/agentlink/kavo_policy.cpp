// The policy operations and alerts of the agent connection.
#include <array>
#include <new>

#include "agentlink/core/agent_api.h"
#include "agentlink/core/agent_handles.h"
#include "agentlink/core/binding_guard.h"
#include "agentlink/kavo_plugin.h"
#include "agentlink/core/kavo_trace.h"
#include "agentlink/core/policy_request.h"

namespace {

// Starts an operation's exists flag: true until the policy manager answers
// that the variable does not exist.
void BeginExists(bool* exists) {
  if (exists != nullptr) *exists = true;
}
void NoteStatus(LONG status, bool* exists) {
  if (status == kPolicyNoSuchVariable && exists != nullptr) *exists = false;
}

LONG GetString(HANDLE var, char* buffer, DWORD size) { return PlxGetStringA(var, buffer, size); }
LONG GetString(HANDLE var, wchar_t* buffer, DWORD size) { return PlxGetStringW(var, buffer, size); }

bool ReadCell(HANDLE var, DWORD row, DWORD column, int32_t& value) {
  LONG read = 0;
  if (PlxGetCellInt(var, row, column, &read) != 0) return false;
  value = read;
  return true;
}

template <typename Char, typename Get>
bool ReadCellText(HANDLE var, DWORD row, DWORD column, std::basic_string<Char>& value, Get get) {
  LONG size = get(var, row, column, nullptr, 0);
  if (size < 0) return false;
  std::basic_string<Char> buffer;
  try {
    buffer.assign(static_cast<size_t>(size), Char());
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (get(var, row, column, buffer.data(), static_cast<DWORD>(size)) != 0) return false;
  value.assign(buffer.c_str());
  return true;
}
bool ReadCell(HANDLE var, DWORD row, DWORD column, std::string& value) {
  return ReadCellText<char>(var, row, column, value, PlxGetCellStringA);
}
bool ReadCell(HANDLE var, DWORD row, DWORD column, std::wstring& value) {
  return ReadCellText<wchar_t>(var, row, column, value, PlxGetCellStringW);
}

}  // namespace

bool KavoPlugIn::OpenTableAndGetDimensions(const char* tableOid, HANDLE* variable, DWORD* rows, DWORD* columns,
                                           bool* exists) {
  KavoTrace("KavoPlugIn::OpenTableAndGetDimensions");
  LONG status = ReadPolicyVar(module_.get(), tableOid, variable);
  if (status != 0) {
    NoteStatus(status, exists);
    return false;
  }
  return PlxGetTableDimensions(*variable, rows, columns) == 0;
}

int32_t KavoPlugIn::GetRowCount(const char* tableOid, bool* exists) {
  KavoTrace("KavoPlugIn::GetRowCount");
  BeginExists(exists);
  return UnlessBindingFails(int32_t{-1}, [&] {
    unique_plx_object table;
    DWORD rows = 0, columns = 0;
    if (!OpenTableAndGetDimensions(tableOid, table.put(), &rows, &columns, exists)) return -1;
    return static_cast<int32_t>(rows);
  });
}

int32_t KavoPlugIn::GetColumnCount(const char* tableOid, bool* exists) {
  KavoTrace("KavoPlugIn::GetColumnCount");
  BeginExists(exists);
  return UnlessBindingFails(int32_t{-1}, [&] {
    unique_plx_object table;
    DWORD rows = 0, columns = 0;
    if (!OpenTableAndGetDimensions(tableOid, table.put(), &rows, &columns, exists)) return -1;
    return static_cast<int32_t>(columns);
  });
}

bool KavoPlugIn::AddRow(const char* tableOid, uint32_t index, bool* exists) {
  KavoTrace("KavoPlugIn::AddRow");
  BeginExists(exists);
  return UnlessBindingFails(false, [&] {
    unique_plx_object table;
    DWORD rows = 0, columns = 0;
    if (!OpenTableAndGetDimensions(tableOid, table.put(), &rows, &columns, exists)) return false;
    if (index != kPlxAppendRow && index > rows) return false;
    if (PlxInsertRow(table.get(), index) != 0) return false;
    LONG status = PolicySet(module_.get(), table.get());
    NoteStatus(status, exists);
    return status == 0;
  });
}

bool KavoPlugIn::RemoveRow(const char* tableOid, uint32_t index, bool* exists) {
  KavoTrace("KavoPlugIn::RemoveRow");
  BeginExists(exists);
  return UnlessBindingFails(false, [&] {
    unique_plx_object table;
    DWORD rows = 0, columns = 0;
    if (!OpenTableAndGetDimensions(tableOid, table.put(), &rows, &columns, exists)) return false;
    if (index >= rows) return false;
    if (PlxRemoveRow(table.get(), index) != 0) return false;
    LONG status = PolicySet(module_.get(), table.get());
    NoteStatus(status, exists);
    return status == 0;
  });
}

template <typename T>
bool KavoPlugIn::ReadColumn(const char* tableOid, uint32_t column, std::list<T>& values, bool* exists) {
  KavoTrace("KavoPlugIn::ReadPolicy");
  BeginExists(exists);
  return UnlessBindingFails(false, [&] {
    unique_plx_object table;
    DWORD rows = 0, columns = 0;
    if (!OpenTableAndGetDimensions(tableOid, table.put(), &rows, &columns, exists)) return false;
    if (column >= columns) return false;
    std::list<T> read;
    try {
      for (DWORD row = 0; row < rows; ++row) {
        T value{};
        if (!ReadCell(table.get(), row, column, value)) return false;
        read.push_back(std::move(value));
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    values.swap(read);
    return true;
  });
}

bool KavoPlugIn::ReadPolicy(const char* tableOid, uint32_t column, std::list<std::wstring>& values, bool* exists) {
  return ReadColumn(tableOid, column, values, exists);
}
bool KavoPlugIn::ReadPolicy(const char* tableOid, uint32_t column, std::list<std::string>& values, bool* exists) {
  return ReadColumn(tableOid, column, values, exists);
}
bool KavoPlugIn::ReadPolicy(const char* tableOid, uint32_t column, std::list<int32_t>& values, bool* exists) {
  return ReadColumn(tableOid, column, values, exists);
}

template <typename Char>
bool KavoPlugIn::ReadText(const char* oid, std::basic_string<Char>& value, bool* exists) {
  KavoTrace("KavoPlugIn::ReadPolicy");
  BeginExists(exists);
  return UnlessBindingFails(false, [&] {
    constexpr bool wide = sizeof(Char) != 1;
    // First request: the length of the text.
    unique_plx_object var;
    LONG status = ReadPolicyVar(module_.get(), oid, var.put());
    if (status < 0) {
      NoteStatus(status, exists);
      return false;
    }
    LONG length = 0;
    if (status == 0) length = GetString(var.get(), static_cast<Char*>(nullptr), 0);
    var.reset();
    if (length < 0) return false;
    // Second request: the text itself.
    std::basic_string<Char> buffer;
    try {
      buffer.assign(static_cast<size_t>(length), Char());
    } catch (const std::bad_alloc&) {
      return false;
    }
    const Char empty[1] = {Char()};
    status = ReadPolicyText(module_.get(), oid, buffer.data(), static_cast<DWORD>(length), empty, wide);
    if (status != 0) {
      NoteStatus(status, exists);
      return false;
    }
    value.assign(buffer.c_str());
    return true;
  });
}

bool KavoPlugIn::ReadPolicy(const char* oid, std::wstring& value, bool* exists) { return ReadText(oid, value, exists); }
bool KavoPlugIn::ReadPolicy(const char* oid, std::string& value, bool* exists) { return ReadText(oid, value, exists); }

bool KavoPlugIn::ReadPolicy(const char* oid, int32_t& value, bool* exists) {
  KavoTrace("KavoPlugIn::ReadPolicy");
  BeginExists(exists);
  return UnlessBindingFails(false, [&] {
    LONG read = 0;
    LONG status = ReadPolicyInt(module_.get(), oid, &read, -1);
    if (status != 0) {
      NoteStatus(status, exists);
      return false;
    }
    value = read;
    return true;
  });
}

template <typename Write>
bool KavoPlugIn::WriteCell(const char* tableOid, uint32_t row, uint32_t column, bool* exists, Write write) {
  KavoTrace("KavoPlugIn::WritePolicy");
  BeginExists(exists);
  return UnlessBindingFails(false, [&] {
    unique_plx_object table;
    DWORD rows = 0, columns = 0;
    if (!OpenTableAndGetDimensions(tableOid, table.put(), &rows, &columns, exists)) return false;
    if (row >= rows || column >= columns) return false;
    if (write(table.get()) != 0) return false;
    LONG status = PolicySet(module_.get(), table.get());
    NoteStatus(status, exists);
    return status == 0;
  });
}

bool KavoPlugIn::WritePolicy(const char* tableOid, uint32_t row, uint32_t column, const std::wstring& value,
                             bool* exists) {
  return WriteCell(tableOid, row, column, exists,
                   [&](HANDLE var) { return PlxSetCellStringW(var, row, column, value.c_str()); });
}
bool KavoPlugIn::WritePolicy(const char* tableOid, uint32_t row, uint32_t column, const std::string& value,
                             bool* exists) {
  return WriteCell(tableOid, row, column, exists,
                   [&](HANDLE var) { return PlxSetCellStringA(var, row, column, value.c_str()); });
}
bool KavoPlugIn::WritePolicy(const char* tableOid, uint32_t row, uint32_t column, int32_t value, bool* exists) {
  return WriteCell(tableOid, row, column, exists,
                   [&](HANDLE var) { return PlxSetCellInt(var, row, column, value); });
}

bool KavoPlugIn::WritePolicy(const char* oid, int32_t value, bool* exists) {
  KavoTrace("KavoPlugIn::WritePolicy");
  BeginExists(exists);
  return UnlessBindingFails(false, [&] {
    LONG status = WritePolicyInt(module_.get(), oid, value);
    NoteStatus(status, exists);
    return status == 0;
  });
}

bool KavoPlugIn::SendAlert(uint32_t alertCode, uint32_t alertType, const char* text1, const char* text2,
                           const char* text3, const char* text4, const char* text5, const char* text6,
                           const char* text7, const char* text8, const char* text9, const char* text10) {
  KavoTrace("KavoPlugIn::SendAlert");
  return UnlessBindingFails(false, [&] {
    const std::array<const char*, 10> texts{text1, text2, text3, text4, text5, text6, text7, text8, text9, text10};
    uint16_t paramCount = 0;
    for (const char* text : texts)
      if (text != nullptr) ++paramCount;
    AlertRecord record;
    record.tag = kAlertTag;
    record.originOid = moduleOidText_.empty() ? "" : moduleOidText_.c_str();
    record.originText = "";
    record.alertCode = static_cast<uint16_t>(alertCode & 0xFFFF);
    record.severity = alertType <= 4 ? static_cast<uint16_t>(alertType + 1) : 1;
    record.paramCount = paramCount;
    // The packing takes the first paramCount entries, so callers pass their texts first.
    record.params = paramCount > 0 ? texts.data() : nullptr;
    DWORD status = SendAlertRecord(module_.get(), &record, kKavoSendTimeoutMs, kAlertSendAndWait);
    return KavoSucceeded(status);
  });
}
