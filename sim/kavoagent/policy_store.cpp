#include "policy_store.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>

#include "base/handles.h"
#include "pugixml.hpp"

namespace kavosim {

namespace {

// Covers the scalar types only; a table is told by its element name. An unknown name leaves *t
// alone.
bool TypeFromName(const std::string& name, ValueType* t) {
  if (name == "int")
    *t = ValueType::Int;
  else if (name == "string")
    *t = ValueType::StrA;
  else if (name == "wstring")
    *t = ValueType::StrW;
  else
    return false;
  return true;
}

bool ParseInt(const std::string& s, int32_t* out) {
  if (s.empty()) return false;
  // strtoll reports overflow through errno and doesn't clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(s.c_str(), &end, 10);
  // The whole text must be used up: "12a" and "12 " fail on *end, though strtoll skips blanks in
  // front. 2147483648 fits a long long and is then refused by the range check instead of being cut
  // to 32 bits.
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Store texts are UTF-8; narrow values are held in the ANSI code page.
bool FromUtf8(ValueType type, const std::string& utf8, Cell* out) {
  // Filled locally and moved out at the end, so a text that fails leaves *out as it was.
  Cell c;
  c.type = type;
  switch (type) {
    case ValueType::Int:
      if (!ParseInt(utf8, &c.i)) return false;
      break;
    case ValueType::StrA:
      c.a = WideToAnsi(Utf8ToWide(utf8));
      break;
    case ValueType::StrW:
      c.w = Utf8ToWide(utf8);
      break;
    default:
      return false;
  }
  *out = std::move(c);
  return true;
}

// The way back from FromUtf8: `type` picks which of the three values is used, and the others are
// ignored.
std::string ToUtf8(ValueType type, int32_t i, const std::string& a, const std::wstring& w) {
  switch (type) {
    case ValueType::Int:
      return std::to_string(i);
    case ValueType::StrA:
      return WideToUtf8(AnsiToWide(a));
    case ValueType::StrW:
      return WideToUtf8(w);
    default:
      return {};
  }
}

// Texts and names as they stand in the file: no line-end folding, no blanks
// for tabs and line ends in attributes.
constexpr unsigned kParseFlags =
    (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~(pugi::parse_eol | pugi::parse_wconv_attribute);

// The writer leaves CR as it is, and an XML reader would fold CR LF into LF;
// the document's own line ends are LF only, so every CR is a text's.
std::string EscapeCarriageReturns(const std::string& doc) {
  std::string out;
  out.reserve(doc.size());
  for (char c : doc) {
    if (c == '\r')
      out += "&#13;";
    else
      out += c;
  }
  return out;
}

void SetText(pugi::xml_node node, const std::string& text) {
  // An empty text adds no child node; the element then reads back as an empty text.
  if (!text.empty()) node.append_child(pugi::node_pcdata).set_value(text.c_str());
}

}  // namespace

// Goes through UTF-8 to share FromUtf8, so a cell added by request obeys the same int rules as one
// read from the file.
bool ParseTypedText(ValueType type, const std::string& ansiText, Cell* out) {
  return FromUtf8(type, WideToUtf8(AnsiToWide(ansiText)), out);
}

bool LoadPolicyStore(const std::string& path, std::vector<Variable>* vars, std::string* error) {
  pugi::xml_document doc;
  // With these flags a text made only of blanks is kept when it is its element's sole content;
  // pugixml's defaults would drop it.
  pugi::xml_parse_result res =
      doc.load_file(path.c_str(), kParseFlags, pugi::encoding_utf8);
  if (!res) {
    *error = std::string(res.status == pugi::status_file_not_found ? "file not found" : res.description()) +
             (res.status == pugi::status_file_not_found ? "" : " at offset " + std::to_string(res.offset));
    return false;
  }
  pugi::xml_node root = doc.child("policy");
  if (!root) {
    *error = "root element is not <policy>";
    return false;
  }
  // Built aside and moved into *vars after the last check, so a file that fails halfway leaves the
  // caller's list whole.
  std::vector<Variable> out;
  std::set<OidParts> seen;
  for (pugi::xml_node n : root.children()) {
    // Stray text between the elements is passed over, and so is gone from the file after the next
    // save.
    if (n.type() != pugi::node_element) continue;
    std::string kind = n.name();
    std::string oidText = n.attribute("oid").value();
    Variable v;
    if (kind != "var" && kind != "table") {
      *error = "unknown element <" + kind + ">";
      return false;
    }
    if (!ParseOid(oidText, &v.oid)) {
      *error = "<" + kind + "> has an invalid oid \"" + oidText + "\"";
      return false;
    }
    // Lookup by OID stops at the first match, so a second variable with the same OID could never
    // be reached.
    if (!seen.insert(v.oid).second) {
      *error = "oid " + oidText + " appears twice";
      return false;
    }
    if (kind == "var") {
      ValueType t;
      if (!TypeFromName(n.attribute("type").value(), &t)) {
        *error = "variable " + oidText + " has an unknown type \"" + n.attribute("type").value() + "\"";
        return false;
      }
      Cell c;
      // TypeFromName yields only int and the two string types, and the strings convert without a
      // check, so a failure here does mean a bad int.
      if (!FromUtf8(t, n.text().get(), &c)) {
        *error = "variable " + oidText + ": \"" + n.text().get() + "\" is not an int";
        return false;
      }
      v.value.type = t;
      v.value.i = c.i;
      v.value.a = std::move(c.a);
      v.value.w = std::move(c.w);
    } else {
      v.value.type = ValueType::Table;
      Table& t = v.value.table;
      // Columns are all read before the rows, wherever they stand in the table, because each cell
      // needs its column's type.
      for (pugi::xml_node col : n.children("column")) {
        Column c;
        c.name = col.attribute("name").value();
        // A column without a type is a string column, whereas a <var> without one is refused.
        if (!TypeFromName(col.attribute("type").as_string("string"), &c.type)) {
          *error = "table " + oidText + ": column \"" + c.name + "\" has an unknown type";
          return false;
        }
        t.columns.push_back(std::move(c));
      }
      for (pugi::xml_node row : n.children("row")) {
        std::vector<Cell> cells;
        for (pugi::xml_node cell : row.children("cell")) {
          size_t idx = cells.size();
          // Together with the count after the loop this makes rows exactly as wide as the table:
          // with two columns, a third cell fails here and a single cell fails below.
          if (idx >= t.columns.size()) {
            *error = "table " + oidText + ": a row has more cells than columns";
            return false;
          }
          ValueType ct = t.columns[idx].type;
          // A cell may override its column's type, so an int column can hold a cell marked as
          // string with the text "none". Without the attribute the column's type stands.
          if (cell.attribute("type") && !TypeFromName(cell.attribute("type").value(), &ct)) {
            *error = "table " + oidText + ": a cell has an unknown type";
            return false;
          }
          Cell c;
          if (!FromUtf8(ct, cell.text().get(), &c)) {
            *error = "table " + oidText + ": cell \"" + cell.text().get() + "\" is not an int";
            return false;
          }
          cells.push_back(std::move(c));
        }
        if (cells.size() != t.columns.size()) {
          *error = "table " + oidText + ": a row has fewer cells than columns";
          return false;
        }
        t.rows.push_back(std::move(cells));
      }
    }
    out.push_back(std::move(v));
  }
  *vars = std::move(out);
  return true;
}

std::string FormatPolicyStore(const std::vector<Variable>& vars, StoreChange change) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  pugi::xml_node root = doc.append_child("policy");
  for (size_t index = 0; index < vars.size(); ++index) {
    const Variable& var = vars[index];
    // The changed value stands in for the stored one while writing, so the caller needs neither to
    // copy the list nor to alter it before the save has worked.
    const Value& value = change.value && change.index == index ? *change.value : var.value;
    std::string oid = FormatOid(var.oid);
    if (value.type == ValueType::Table) {
      pugi::xml_node t = root.append_child("table");
      t.append_attribute("oid") = oid.c_str();
      for (const Column& c : value.table.columns) {
        pugi::xml_node col = t.append_child("column");
        col.append_attribute("name") = c.name.c_str();
        col.append_attribute("type") = ValueTypeName(c.type);
      }
      for (const auto& row : value.table.rows) {
        pugi::xml_node r = t.append_child("row");
        for (size_t i = 0; i < row.size(); ++i) {
          pugi::xml_node cell = r.append_child("cell");
          // The type is written only where it differs from the column's, which is just what the
          // loader needs to give the cell its type back.
          if (i < value.table.columns.size() && row[i].type != value.table.columns[i].type)
            cell.append_attribute("type") = ValueTypeName(row[i].type);
          SetText(cell, ToUtf8(row[i].type, row[i].i, row[i].a, row[i].w));
        }
      }
    } else if (value.type != ValueType::None) {
      pugi::xml_node n = root.append_child("var");
      n.append_attribute("oid") = oid.c_str();
      n.append_attribute("type") = ValueTypeName(value.type);
      SetText(n, ToUtf8(value.type, value.i, value.a, value.w));
    }
  }
  // CR is escaped in the finished text, not in the nodes: there the writer would turn the & of
  // "&#13;" into "&amp;" and the reference would become plain text.
  std::ostringstream os;
  doc.save(os, "  ", pugi::format_default, pugi::encoding_utf8);
  return EscapeCarriageReturns(os.str());
}

bool SavePolicyStore(const std::string& path, const std::vector<Variable>& vars, std::string* error,
                     StoreChange change) {
  std::string text = FormatPolicyStore(vars, change);
  // A read-only store is not replaced (MoveFileEx would refuse it on Windows,
  // not every emulation does).
  DWORD attrs = GetFileAttributesA(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
    *error = path + " is read-only";
    return false;
  }
  std::string tmp = path + ".tmp" + std::to_string(GetCurrentProcessId());
  unique_hfile h(CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    *error = "cannot create " + tmp + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  DWORD written = 0;
  bool ok = WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
            written == text.size() && FlushFileBuffers(h.get());
  DWORD err = GetLastError();
  h.reset();
  if (!ok) {
    DeleteFileA(tmp.c_str());
    *error = "cannot write " + tmp + " (error " + std::to_string(err) + ")";
    return false;
  }
  if (!MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
    DeleteFileA(tmp.c_str());
    *error = "cannot replace " + path + " (error " + std::to_string(err) + ")";
    return false;
  }
  return true;
}

// The caller owns the handle and keeps it open for as long as it uses the store. Should the
// process die, Windows closes the handle, which frees and removes the lock file.
bool LockPolicyStore(const std::string& path, HANDLE* lock, std::string* error) {
  std::string name = path + ".lock";
  // An agent that was just stopped lets go of the store once its last client is done.
  constexpr DWORD kWaitForPreviousMs = 3000;
  DWORD start = GetTickCount();
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    // Share mode 0 makes a second open fail with a sharing violation while the first handle lives.
    // Access denied is treated alike, as Windows reports it for a file whose deletion is still
    // pending.
    h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    DWORD err = GetLastError();
    // Other errors end the loop at once, since waiting would not cure them. The unsigned
    // difference holds when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32 ms.
    if (h != INVALID_HANDLE_VALUE || (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) ||
        GetTickCount() - start >= kWaitForPreviousMs)
      break;
    Sleep(50);
  }
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    *error = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED
                 ? "another agent serves this store (" + name + " is held)"
                 : "cannot create " + name + " (error " + std::to_string(err) + ")";
    return false;
  }
  *lock = h;
  return true;
}

}  // namespace kavosim
