/*
 * Turns policy variables into byte packages and back, and converts strings between ANSI, UTF-8 and
 * UTF-16. EncodeVariable and DecodeVariable walk the same layout in the same order, sharing a
 * scalar helper pair for plain values and table cells, so a change to one side needs its match in
 * the other. Both build their result locally and touch the caller's output only on success.
 */
#include "kavo_value.h"

#include <windows.h>

#include "kavo_bytes.h"

namespace kavosim {

namespace {

// Writes the type byte itself, whereas DecodeScalar expects its caller to have read it. Only the
// field that matches the type is written: an Int takes five bytes, whatever the strings hold.
void EncodeScalar(ByteWriter& w, ValueType t, int32_t i, const std::string& a, const std::wstring& ws) {
  w.U8(static_cast<uint8_t>(t));
  switch (t) {
    case ValueType::Int:
      w.U32(static_cast<uint32_t>(i));
      break;
    case ValueType::StrA:
      w.U32(static_cast<uint32_t>(a.size()));
      w.Raw(a.data(), a.size());
      break;
    case ValueType::StrW:
      // The length counts UTF-16 units, not bytes: "ab" writes 2, then four bytes.
      w.U32(static_cast<uint32_t>(ws.size()));
      w.Raw(ws.data(), ws.size() * 2);
      break;
    default:
      break;
  }
}

bool DecodeScalar(ByteReader& r, ValueType t, int32_t* i, std::string* a, std::wstring* ws) {
  uint32_t n = 0;
  switch (t) {
    case ValueType::Int: {
      uint32_t v;
      if (!r.U32(&v)) return false;
      *i = static_cast<int32_t>(v);
      return true;
    }
    case ValueType::StrA:
      return r.U32(&n) && r.Bytes(n, a);
    case ValueType::StrW: {
      // Dividing what is left avoids the overflow of doubling n, and refuses an oversized length
      // before the resize allocates. With 7 bytes left, n may be at most 3.
      if (!r.U32(&n) || n > r.Left() / 2) return false;
      ws->resize(n);
      return r.Raw(ws->data(), static_cast<size_t>(n) * 2);
    }
    default:
      return false;
  }
}

// Cells can be neither empty nor nested tables. Checking the raw byte first means only these three
// types reach DecodeScalar from a table.
bool IsCellType(uint8_t t) {
  return t == static_cast<uint8_t>(ValueType::Int) || t == static_cast<uint8_t>(ValueType::StrA) ||
         t == static_cast<uint8_t>(ValueType::StrW);
}

}  // namespace

const char* ValueTypeName(ValueType t) {
  switch (t) {
    case ValueType::Int:
      return "int";
    case ValueType::StrA:
      return "string";
    case ValueType::StrW:
      return "wstring";
    case ValueType::Table:
      return "table";
    default:
      return "none";
  }
}

Cell DefaultCell(ValueType columnType) {
  Cell c;
  c.type = columnType;
  return c;
}

bool EncodeVariable(const Variable& var, std::string* out) {
  std::string packed;
  if (!PackOid(var.oid, &packed)) return false;
  ByteWriter w;
  w.Bytes(packed);
  const Value& v = var.value;
  if (v.type == ValueType::Table) {
    w.U8(static_cast<uint8_t>(ValueType::Table));
    w.U32(static_cast<uint32_t>(v.table.columns.size()));
    for (const Column& c : v.table.columns) {
      w.U8(static_cast<uint8_t>(c.type));
      w.U32(static_cast<uint32_t>(c.name.size()));
      w.Raw(c.name.data(), c.name.size());
    }
    w.U32(static_cast<uint32_t>(v.table.rows.size()));
    for (const auto& row : v.table.rows) {
      // Rows carry no width of their own in the package, so an uneven row would shift every cell
      // after it.
      if (row.size() != v.table.columns.size()) return false;
      for (const Cell& c : row) EncodeScalar(w, c.type, c.i, c.a, c.w);
    }
  } else {
    EncodeScalar(w, v.type, v.i, v.a, v.w);
  }
  *out = std::move(w.Str());
  return true;
}

bool DecodeVariable(const void* data, size_t size, Variable* out) {
  Variable var;
  size_t used = 0;
  if (!UnpackOid(data, size, &var.oid, &used)) return false;
  ByteReader r(static_cast<const char*>(data) + used, size - used);
  uint8_t t;
  if (!r.U8(&t)) return false;
  Value& v = var.value;
  // Any byte can be cast, since the enum's underlying type is uint8_t; unknown values end in the
  // default case.
  v.type = static_cast<ValueType>(t);
  switch (v.type) {
    case ValueType::None:
      break;
    case ValueType::Int:
    case ValueType::StrA:
    case ValueType::StrW:
      if (!DecodeScalar(r, v.type, &v.i, &v.a, &v.w)) return false;
      break;
    case ValueType::Table: {
      uint32_t ncols, nrows;
      // A column takes at least 5 bytes, a type and a name length, so 23 bytes left allow at most
      // 4 columns.
      if (!r.U32(&ncols) || ncols > r.Left() / 5) return false;
      for (uint32_t c = 0; c < ncols; ++c) {
        Column col;
        uint8_t ct;
        uint32_t len;
        if (!r.U8(&ct) || !IsCellType(ct) || !r.U32(&len) || !r.Bytes(len, &col.name)) return false;
        col.type = static_cast<ValueType>(ct);
        v.table.columns.push_back(std::move(col));
      }
      if (!r.U32(&nrows)) return false;
      // A cell also takes at least 5 bytes: with 3 columns and 60 bytes left, at most 4 rows fit.
      // Testing ncols first avoids a division by zero.
      if (ncols && nrows > r.Left() / (5 * ncols)) return false;
      // Rows without columns take no bytes, so the package size cannot limit them and a fixed cap
      // does.
      if (!ncols && nrows > 1000000) return false;
      for (uint32_t i = 0; i < nrows; ++i) {
        std::vector<Cell> row(ncols);
        for (uint32_t c = 0; c < ncols; ++c) {
          uint8_t ct;
          if (!r.U8(&ct) || !IsCellType(ct)) return false;
          // Each cell carries its own type, which may differ from its column's.
          row[c].type = static_cast<ValueType>(ct);
          if (!DecodeScalar(r, row[c].type, &row[c].i, &row[c].a, &row[c].w)) return false;
        }
        v.table.rows.push_back(std::move(row));
      }
      break;
    }
    default:
      return false;
  }
  if (r.Left() != 0) return false;
  *out = std::move(var);
  return true;
}

namespace {
// The first call measures, the second converts. Passing the length keeps embedded nulls and adds
// no terminator. Empty input returns early because Windows rejects a zero length; a failed
// conversion also gives an empty string.
std::wstring ToWide(UINT cp, const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
// The last two arguments must be null for CP_UTF8. With CP_ACP, characters missing from the code
// page are replaced without notice.
std::string FromWide(UINT cp, const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}
}  // namespace

// CP_ACP is the system's own code page, so the same narrow bytes can read differently on another
// machine.
std::wstring AnsiToWide(const std::string& s) { return ToWide(CP_ACP, s); }
std::string WideToAnsi(const std::wstring& s) { return FromWide(CP_ACP, s); }
std::wstring Utf8ToWide(const std::string& s) { return ToWide(CP_UTF8, s); }
std::string WideToUtf8(const std::wstring& s) { return FromWide(CP_UTF8, s); }

}  // namespace kavosim
