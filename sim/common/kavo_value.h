// Policy variables as the stand-in agent and ZORTAPI.dll hold them, and the
// package that carries one in a get answer or a set request:
//   packed OID, then type (1 byte): 0 none, 1 integer, 2 narrow string, 3 wide string, 4 table
//   integer: int32 | narrow: u32 length, bytes | wide: u32 length, UTF-16 units
//   table: u32 columns, per column (type, u32 name length, name bytes), u32 rows,
//          then rows x columns cells, each (type, value)
// Narrow strings are ANSI code-page bytes, without a terminator.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kavo_oid.h"

namespace kavosim {

enum class ValueType : uint8_t { None = 0, Int = 1, StrA = 2, StrW = 3, Table = 4 };

struct Cell {
  ValueType type = ValueType::StrA;  // Int, StrA or StrW
  int32_t i = 0;
  std::string a;
  std::wstring w;
  bool operator==(const Cell&) const = default;
};

struct Column {
  std::string name;
  ValueType type = ValueType::StrA;  // type of the cells of a new row
  bool operator==(const Column&) const = default;
};

struct Table {
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;  // each row has columns.size() cells
  bool operator==(const Table&) const = default;
};

struct Value {
  ValueType type = ValueType::None;
  int32_t i = 0;
  std::string a;
  std::wstring w;
  Table table;
  bool operator==(const Value&) const = default;
};

struct Variable {
  OidParts oid;
  Value value;
};

// A cell of the column's type with an empty or zero value.
Cell DefaultCell(ValueType columnType);
// The type's word in the store file and in printed values: "int", "string",
// "wstring", "table"; "none" for no value.
const char* ValueTypeName(ValueType t);

bool EncodeVariable(const Variable& var, std::string* out);
// Strict: refuses short data, unknown types, rows of the wrong width and trailing bytes.
bool DecodeVariable(const void* data, size_t size, Variable* out);

// ANSI code page <-> UTF-16 <-> UTF-8.
std::wstring AnsiToWide(const std::string& s);
std::string WideToAnsi(const std::wstring& s);
std::wstring Utf8ToWide(const std::string& s);
std::string WideToUtf8(const std::wstring& s);

}  // namespace kavosim
