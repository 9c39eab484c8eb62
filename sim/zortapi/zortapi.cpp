// OID objects and policy variables live in one handle table; a handle is a
// number that is never reused, so a stale handle is refused instead of
// reaching another object.
#include "zortapi.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "kavo_guard.h"
#include "kavo_value.h"

using namespace kavosim;

namespace {

// One entry of the handle table, used for plain OIDs and for policy variables alike. The isVar
// flag tells them apart, so calls that need a value go through FindVar, while calls on the OID
// alone accept both kinds.
struct PlxObject {
  bool isVar = false;
  bool userSession = false;
  // Tested for variables only. While it is false, BndCreatePolicySetPackage refuses the variable
  // and BndUnpackPolicyGetPackage takes a package with whatever OID it carries.
  bool hasOid = false;
  OidParts oid;
  std::string packed;  // packed form of oid, handed out by BndGetPackedOID
  Value value;

  // The one place that changes oid, so that oid and packed stay in step. It rewrites packed, which
  // ends the life of a pointer BndGetPackedOID gave out earlier. For an object already in the
  // table the caller must hold g_mutex.
  void SetOid(OidParts parts) {
    oid = std::move(parts);
    hasOid = true;
    // An OID that cannot be packed is still stored; the empty string left here is what makes
    // BndGetPackedOID answer PLX_E_FAIL.
    if (!PackOid(oid, &packed)) packed.clear();
  }
};

// Guards the table, the handle counter and the contents of the objects, since PlxClose on another
// thread may destroy an object in use. It is not recursive: code that holds it must not call an
// exported function that takes it too.
std::mutex g_mutex;
std::map<uintptr_t, std::unique_ptr<PlxObject>> g_objects;
uintptr_t g_next = 0x20000000;  // apart from the values KAVO32.dll hands out

// Call with g_mutex held, and drop the pointer before releasing it. Null, closed and foreign
// handles simply are not in the map and give nullptr.
PlxObject* Find(HANDLE h) {
  auto it = g_objects.find(reinterpret_cast<uintptr_t>(h));
  return it == g_objects.end() ? nullptr : it->second.get();
}

// Call with g_mutex held. The counter moves first, so the first handle is 0x20000004 and the next
// 0x20000008.
HANDLE Add(std::unique_ptr<PlxObject> obj) {
  g_next += 4;
  g_objects[g_next] = std::move(obj);
  return reinterpret_cast<HANDLE>(g_next);
}

// Gives nullptr for a plain OID handle as well, so callers report PLX_E_BAD_HANDLE for it, not
// PLX_E_WRONG_TYPE.
PlxObject* FindVar(HANDLE h) {
  PlxObject* o = Find(h);
  return o && o->isVar ? o : nullptr;
}

// Null text makes an object with an empty OID, whereas text that ParseOid rejects makes no object
// at all. The output handle is written only on success.
LONG CreateOid(const char* text, HANDLE* out, bool userSession) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    if (!out) return PLX_E_INVALID_ARG;
    auto obj = std::make_unique<PlxObject>();
    obj->userSession = userSession;
    if (text) {
      OidParts parts;
      if (!ParseOid(text, &parts)) return PLX_E_INVALID_ARG;
      obj->SetOid(std::move(parts));
    } else {
      obj->SetOid({});
    }
    // The object is built and its text parsed before this point, so the lock covers just the
    // insertion.
    std::lock_guard<std::mutex> lock(g_mutex);
    *out = Add(std::move(obj));
    return 0;
  });
}

// The common rule of the string reads: a null buffer asks for the length with
// the terminator; a buffer too small for text and terminator gives -2.
template <typename Ch>
LONG CopyOut(const std::basic_string<Ch>& s, Ch* buffer, DWORD size) {
  // Sizes count characters, not bytes, in both the char and the wchar_t form. For "abc" a null
  // buffer gives 4, size 3 gives -2 and leaves the buffer untouched, and size 4 copies the text
  // and returns 0.
  if (!buffer) return static_cast<LONG>(s.size() + 1);
  if (size < s.size() + 1) return PLX_E_BUFFER_TOO_SMALL;
  memcpy(buffer, s.data(), s.size() * sizeof(Ch));
  buffer[s.size()] = 0;
  return 0;
}

// Reads either kind of string as ANSI. Wide text is converted first, so the length reported is
// that of the converted text and may differ from what ReadW reports for the same value.
LONG ReadA(ValueType t, const std::string& a, const std::wstring& w, char* buffer, DWORD size) {
  if (t == ValueType::StrA) return CopyOut(a, buffer, size);
  if (t == ValueType::StrW) return CopyOut(WideToAnsi(w), buffer, size);
  return PLX_E_WRONG_TYPE;
}

LONG ReadW(ValueType t, const std::string& a, const std::wstring& w, wchar_t* buffer, DWORD size) {
  if (t == ValueType::StrW) return CopyOut(w, buffer, size);
  if (t == ValueType::StrA) return CopyOut(AnsiToWide(a), buffer, size);
  return PLX_E_WRONG_TYPE;
}

// Call with g_mutex held; the cell pointer is good only until the lock is released or the table
// changes. Success is 0, which lets callers pass on any other result with a single if.
LONG CellAt(HANDLE var, DWORD row, DWORD column, Cell** out) {
  PlxObject* o = FindVar(var);
  if (!o) return PLX_E_BAD_HANDLE;
  if (o->value.type != ValueType::Table) return PLX_E_WRONG_TYPE;
  Table& t = o->value.table;
  // The column is checked against the column list, not the row itself. This relies on every row
  // having one cell per column, which PlxInsertRow keeps up by filling new rows completely.
  if (row >= t.rows.size() || column >= t.columns.size()) return PLX_E_OUT_OF_RANGE;
  *out = &t.rows[row][column];
  return 0;
}

}  // namespace

extern "C" {

// Nothing to set up: the table, the lock and the counter are ready once the library is loaded.
LONG WINAPI PlxInitLibrary(void) { return 0; }

LONG WINAPI PlxCreatePolicyOID(const char* text, HANDLE* oid) { return CreateOid(text, oid, false); }

LONG WINAPI PlxCreateUserSessionPolicyOID(const char* text, HANDLE* oid) { return CreateOid(text, oid, true); }

// Works on OID objects and variables. A variable that has not been given an OID yields the text
// FormatOid makes of an empty one.
LONG WINAPI PlxGetOID(HANDLE object, char* buffer, DWORD size) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    std::lock_guard<std::mutex> lock(g_mutex);
    PlxObject* o = Find(object);
    if (!o) return PLX_E_BAD_HANDLE;
    return CopyOut(FormatOid(o->oid), buffer, size);
  });
}

LONG WINAPI PlxCreatePolicyVar(HANDLE* var) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    if (!var) return PLX_E_INVALID_ARG;
    auto obj = std::make_unique<PlxObject>();
    obj->isVar = true;
    obj->SetOid({});
    // SetOid has just set this flag. It is taken back because the empty OID is a placeholder,
    // which the first PlxSetOID, BndSetOidFromPackedData or unpacked package replaces.
    obj->hasOid = false;
    std::lock_guard<std::mutex> lock(g_mutex);
    *var = Add(std::move(obj));
    return 0;
  });
}

LONG WINAPI PlxSetOID(HANDLE object, const char* text) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    if (!text) return PLX_E_INVALID_ARG;
    OidParts parts;
    // Parsing comes before the lookup, so bad text leaves the object as it was and is reported
    // even when the handle is bad too.
    if (!ParseOid(text, &parts)) return PLX_E_INVALID_ARG;
    std::lock_guard<std::mutex> lock(g_mutex);
    PlxObject* o = Find(object);
    if (!o) return PLX_E_BAD_HANDLE;
    o->SetOid(std::move(parts));
    return 0;
  });
}

LONG WINAPI PlxClose(HANDLE object) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Erasing destroys the object along with its packed OID. Closing the same handle twice gives
  // PLX_E_BAD_HANDLE the second time.
  return g_objects.erase(reinterpret_cast<uintptr_t>(object)) ? 0 : PLX_E_BAD_HANDLE;
}

LONG WINAPI PlxGetInt(HANDLE var, LONG* value) {
  if (!value) return PLX_E_INVALID_ARG;
  std::lock_guard<std::mutex> lock(g_mutex);
  PlxObject* o = FindVar(var);
  if (!o) return PLX_E_BAD_HANDLE;
  // No conversion takes place: a variable holding text such as "5" is refused, as is one that was
  // never given an integer.
  if (o->value.type != ValueType::Int) return PLX_E_WRONG_TYPE;
  *value = o->value.i;
  return 0;
}

LONG WINAPI PlxGetStringA(HANDLE var, char* buffer, DWORD size) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    std::lock_guard<std::mutex> lock(g_mutex);
    PlxObject* o = FindVar(var);
    if (!o) return PLX_E_BAD_HANDLE;
    return ReadA(o->value.type, o->value.a, o->value.w, buffer, size);
  });
}

LONG WINAPI PlxGetStringW(HANDLE var, wchar_t* buffer, DWORD size) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    std::lock_guard<std::mutex> lock(g_mutex);
    PlxObject* o = FindVar(var);
    if (!o) return PLX_E_BAD_HANDLE;
    return ReadW(o->value.type, o->value.a, o->value.w, buffer, size);
  });
}

LONG WINAPI PlxSetValue(HANDLE var, const PlxValue* value) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    if (!value) return PLX_E_INVALID_ARG;
    Value v;
    // The new value is built completely before the variable is touched, so a refused call keeps
    // the old one. Tables are not accepted here; they come in through BndUnpackPolicyGetPackage.
    switch (value->type) {
      case PLX_TYPE_INT:
        v.type = ValueType::Int;
        v.i = value->value;
        break;
      case PLX_TYPE_STRINGA: {
        const char* s = reinterpret_cast<const char*>(static_cast<intptr_t>(value->value));
        if (!s) return PLX_E_INVALID_ARG;
        v.type = ValueType::StrA;
        v.a = s;
        break;
      }
      case PLX_TYPE_STRINGW: {
        const wchar_t* s = reinterpret_cast<const wchar_t*>(static_cast<intptr_t>(value->value));
        if (!s) return PLX_E_INVALID_ARG;
        v.type = ValueType::StrW;
        v.w = s;
        break;
      }
      default:
        return PLX_E_INVALID_ARG;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    PlxObject* o = FindVar(var);
    if (!o) return PLX_E_BAD_HANDLE;
    o->value = std::move(v);
    return 0;
  });
}

LONG WINAPI PlxGetTableDimensions(HANDLE var, DWORD* rows, DWORD* columns) {
  if (!rows || !columns) return PLX_E_INVALID_ARG;
  std::lock_guard<std::mutex> lock(g_mutex);
  PlxObject* o = FindVar(var);
  if (!o) return PLX_E_BAD_HANDLE;
  if (o->value.type != ValueType::Table) return PLX_E_WRONG_TYPE;
  *rows = static_cast<DWORD>(o->value.table.rows.size());
  *columns = static_cast<DWORD>(o->value.table.columns.size());
  return 0;
}

LONG WINAPI PlxInsertRow(HANDLE var, DWORD index) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    std::lock_guard<std::mutex> lock(g_mutex);
    PlxObject* o = FindVar(var);
    if (!o) return PLX_E_BAD_HANDLE;
    if (o->value.type != ValueType::Table) return PLX_E_WRONG_TYPE;
    Table& t = o->value.table;
    // With 3 rows, 0xFFFFFFFF becomes 3 and appends, the same as passing 3; index 0 inserts in
    // front, and 4 is out of range.
    if (index == 0xFFFFFFFF) index = static_cast<DWORD>(t.rows.size());
    if (index > t.rows.size()) return PLX_E_OUT_OF_RANGE;
    std::vector<Cell> row;
    for (const Column& c : t.columns) row.push_back(DefaultCell(c.type));
    t.rows.insert(t.rows.begin() + index, std::move(row));
    return 0;
  });
}

LONG WINAPI PlxRemoveRow(HANDLE var, DWORD index) {
  std::lock_guard<std::mutex> lock(g_mutex);
  PlxObject* o = FindVar(var);
  if (!o) return PLX_E_BAD_HANDLE;
  if (o->value.type != ValueType::Table) return PLX_E_WRONG_TYPE;
  Table& t = o->value.table;
  // Stricter than PlxInsertRow: the row count itself is no valid index, and 0xFFFFFFFF has no
  // special meaning here.
  if (index >= t.rows.size()) return PLX_E_OUT_OF_RANGE;
  t.rows.erase(t.rows.begin() + index);
  return 0;
}

LONG WINAPI PlxGetCellInt(HANDLE var, DWORD row, DWORD column, LONG* value) {
  if (!value) return PLX_E_INVALID_ARG;
  std::lock_guard<std::mutex> lock(g_mutex);
  Cell* c = nullptr;
  if (LONG r = CellAt(var, row, column, &c)) return r;
  if (c->type != ValueType::Int) return PLX_E_WRONG_TYPE;
  *value = c->i;
  return 0;
}

LONG WINAPI PlxGetCellStringA(HANDLE var, DWORD row, DWORD column, char* buffer, DWORD size) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    std::lock_guard<std::mutex> lock(g_mutex);
    Cell* c = nullptr;
    if (LONG r = CellAt(var, row, column, &c)) return r;
    return ReadA(c->type, c->a, c->w, buffer, size);
  });
}

LONG WINAPI PlxGetCellStringW(HANDLE var, DWORD row, DWORD column, wchar_t* buffer, DWORD size) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    std::lock_guard<std::mutex> lock(g_mutex);
    Cell* c = nullptr;
    if (LONG r = CellAt(var, row, column, &c)) return r;
    return ReadW(c->type, c->a, c->w, buffer, size);
  });
}

LONG WINAPI PlxSetCellInt(HANDLE var, DWORD row, DWORD column, LONG value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Cell* c = nullptr;
  if (LONG r = CellAt(var, row, column, &c)) return r;
  *c = Cell{};
  // The cell takes the type of what is written, whatever type it had before; the reset above drops
  // the old content.
  c->type = ValueType::Int;
  c->i = value;
  return 0;
}

LONG WINAPI PlxSetCellStringA(HANDLE var, DWORD row, DWORD column, const char* text) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    if (!text) return PLX_E_INVALID_ARG;
    std::lock_guard<std::mutex> lock(g_mutex);
    Cell* c = nullptr;
    if (LONG r = CellAt(var, row, column, &c)) return r;
    *c = Cell{};
    c->type = ValueType::StrA;
    c->a = text;
    return 0;
  });
}

LONG WINAPI PlxSetCellStringW(HANDLE var, DWORD row, DWORD column, const wchar_t* text) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    if (!text) return PLX_E_INVALID_ARG;
    std::lock_guard<std::mutex> lock(g_mutex);
    Cell* c = nullptr;
    if (LONG r = CellAt(var, row, column, &c)) return r;
    *c = Cell{};
    c->type = ValueType::StrW;
    c->w = text;
    return 0;
  });
}

LONG WINAPI BndGetPackedOID(HANDLE object, const void** packed) {
  if (!packed) return PLX_E_INVALID_ARG;
  std::lock_guard<std::mutex> lock(g_mutex);
  PlxObject* o = Find(object);
  if (!o) return PLX_E_BAD_HANDLE;
  // An empty packed form means PackOid failed for this OID.
  if (o->packed.empty()) return PLX_E_FAIL;
  *packed = o->packed.data();
  return 0;
}

LONG WINAPI BndGetPackedOIDSize(const void* packed) {
  if (!packed) return PLX_E_INVALID_ARG;
  const auto* p = static_cast<const unsigned char*>(packed);
  // The packed form starts with a 16-bit little-endian count, followed by 4 bytes per part.
  // Leading bytes 03 00 give 2 + 4 * 3 = 14.
  return 2 + 4 * static_cast<LONG>(p[0] | (p[1] << 8));
}

LONG WINAPI BndSetOidFromPackedData(HANDLE object, const void* packed) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    if (!packed) return PLX_E_INVALID_ARG;
    OidParts parts;
    // The length comes from the data's own count, so the caller must supply a block at least that
    // long. The null check has to come first, or the size call would return a negative code that
    // turns into a huge size_t.
    if (!UnpackOid(packed, static_cast<size_t>(BndGetPackedOIDSize(packed)), &parts, nullptr)) return PLX_E_BAD_PACKAGE;
    std::lock_guard<std::mutex> lock(g_mutex);
    PlxObject* o = Find(object);
    if (!o) return PLX_E_BAD_HANDLE;
    o->SetOid(std::move(parts));
    return 0;
  });
}

LONG WINAPI BndUnpackPolicyGetPackage(HANDLE var, const void* bytes, DWORD size) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    if (!bytes && size) return PLX_E_INVALID_ARG;
    Variable v;
    if (!DecodeVariable(bytes, size, &v)) return PLX_E_BAD_PACKAGE;
    std::lock_guard<std::mutex> lock(g_mutex);
    PlxObject* o = FindVar(var);
    if (!o) return PLX_E_BAD_HANDLE;
    // A variable that already has an OID takes only a package for that same OID. A mismatch leaves
    // both its OID and its value unchanged.
    if (o->hasOid && o->oid != v.oid) return PLX_E_BAD_PACKAGE;
    o->SetOid(std::move(v.oid));
    o->value = std::move(v.value);
    return 0;
  });
}

LONG WINAPI BndCreatePolicySetPackage(HANDLE var, void** bytes, DWORD* size) {
  return Guarded<LONG>(PLX_E_NO_MEMORY, [&]() -> LONG {
    if (!bytes || !size) return PLX_E_INVALID_ARG;
    std::string pkg;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      PlxObject* o = FindVar(var);
      if (!o) return PLX_E_BAD_HANDLE;
      if (!o->hasOid) return PLX_E_INVALID_ARG;
      if (!EncodeVariable(Variable{o->oid, o->value}, &pkg)) return PLX_E_FAIL;
    }
    // Asking for at least 1 byte keeps a null result unambiguous: it then always means that memory
    // ran out, even for an empty package.
    void* mem = malloc(pkg.size() ? pkg.size() : 1);
    if (!mem) return PLX_E_NO_MEMORY;
    memcpy(mem, pkg.data(), pkg.size());
    *bytes = mem;
    *size = static_cast<DWORD>(pkg.size());
    return 0;
  });
}

LONG WINAPI BndFreeMemory(void* bytes) {
  // Must stay paired with the malloc in BndCreatePolicySetPackage. A null pointer is accepted, as
  // free ignores it.
  free(bytes);
  return 0;
}

}  // extern "C"
