#include "description/markup.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "base/handles.h"
#include "base/tracelog.h"
#include "base/utils.h"

namespace {

// Text and attributes are kept as they stand in the file: references are not
// decoded (GetElementText does it), CR LF is not normalised, white space in
// attributes is not converted. So a save writes back every text that the
// program did not set in the very form it was read, and the meaning of
// each stays what it was. White space between elements is kept, and the
// document may carry white space before and after its root (checked in Parse).
constexpr unsigned kParseFlags = pugi::parse_cdata | pugi::parse_ws_pcdata | pugi::parse_comments |
                                 pugi::parse_pi | pugi::parse_declaration | pugi::parse_doctype |
                                 pugi::parse_fragment;
// Written as read: no indentation, no declaration of our own, and texts as
// they stand (those that the program sets are escaped by EscapeText).
constexpr unsigned kSaveFlags = pugi::format_raw | pugi::format_no_declaration | pugi::format_no_escapes;

const char kLineEnd[] = "\r\n";

// Reasons of a failed load.
const char kNotADiskFile[] = "it is not a disk file (a device or a pipe)";
const char kOutOfMemory[] = "out of memory";

class StringWriter : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  void write(const void* data, size_t size) override { out_.append(static_cast<const char*>(data), size); }

 private:
  std::string& out_;
};

// A text as it is written into the document: "<", "&" and ">" escaped, and
// CR as a character reference, which every parser reads back as CR.
std::string EscapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '&': out += "&amp;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

bool IsXmlChar(unsigned long code) {
  return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

void AppendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The character that the reference at `text` ("&...;") stands for, appended;
// false when it is none of the five predefined entities or a character
// reference to an XML character (it then stays as it stands).
bool AppendReference(std::string& out, const char* text, size_t& length) {
  const char* semicolon = std::strchr(text, ';');
  if (!semicolon || semicolon - text > 12) return false;
  const std::string name(text + 1, semicolon);
  length = name.size() + 2;
  static const struct {
    const char* name;
    char c;
  } kEntities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& entity : kEntities) {
    if (name == entity.name) {
      out += entity.c;
      return true;
    }
  }
  if (name.size() < 2 || name[0] != '#') return false;
  const bool hex = name[1] == 'x';
  const size_t first = hex ? 2 : 1;
  if (first >= name.size()) return false;
  unsigned long code = 0;
  for (size_t i = first; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    unsigned digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    code = code * (hex ? 16 : 10) + digit;
    if (code > 0x10FFFF) return false;
  }
  if (!IsXmlChar(code)) return false;
  AppendUtf8(out, code);
  return true;
}

// A text as it stands in the document, its references decoded.
void AppendDecoded(std::string& out, const char* text) {
  while (*text) {
    const char* amp = std::strchr(text, '&');
    if (!amp) {
      out += text;
      return;
    }
    out.append(text, amp);
    size_t length = 0;
    if (AppendReference(out, amp, length)) {
      text = amp + length;
    } else {
      out += '&';
      text = amp + 1;
    }
  }
}

bool EqualNoCase(const char* a, const char* b) { return lstrcmpiA(a, b) == 0; }

bool IsBlank(const char* text) {
  for (; *text; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return false;
  }
  return true;
}

bool IsNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsXmlName(const std::string& name) {
  if (name.empty() || !IsNameStart(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!IsNameChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The end of what starts at `at` in a document type's text and runs to
// `close`: a comment, a processing instruction or a quoted literal; npos when
// it does not end.
size_t SkipTo(std::string_view text, size_t at, std::string_view close) {
  size_t end = text.find(close, at);
  return end == std::string_view::npos ? end : end + close.size();
}

// Whether the document type (its text after "<!DOCTYPE") declares an
// entity: the markup declarations of its internal subset are walked, with
// comments, processing instructions and quoted literals skipped, so that
// "<!ENTITY" inside one of them declares nothing. A subset that does not end
// where the walk expects counts as declaring, so that nothing is guessed.
bool DeclaresEntities(std::string_view doctype) {
  size_t at = 0;
  // The name and the external id, up to the internal subset.
  while (at < doctype.size() && doctype[at] != '[') {
    const char c = doctype[at];
    at = (c == '"' || c == '\'') ? SkipTo(doctype, at + 1, std::string_view(&c, 1)) : at + 1;
    if (at == std::string_view::npos) return true;
  }
  if (at >= doctype.size()) return false;  // no internal subset
  ++at;
  while (at < doctype.size() && doctype[at] != ']') {
    const std::string_view rest = doctype.substr(at);
    if (rest.starts_with("<!--")) {
      at = SkipTo(doctype, at + 4, "-->");
    } else if (rest.starts_with("<?")) {
      at = SkipTo(doctype, at + 2, "?>");
    } else if (rest.starts_with("<!ENTITY")) {
      return true;
    } else if (rest.starts_with("<!")) {
      // ELEMENT, ATTLIST, NOTATION: up to its ">", quoted literals skipped
      at += 2;
      while (at < doctype.size() && doctype[at] != '>') {
        const char c = doctype[at];
        at = (c == '"' || c == '\'') ? SkipTo(doctype, at + 1, std::string_view(&c, 1)) : at + 1;
        if (at == std::string_view::npos) return true;
      }
      if (at >= doctype.size()) return true;
      ++at;
    } else {
      ++at;
    }
    if (at == std::string_view::npos) return true;
  }
  return at >= doctype.size();
}

bool HasElementChild(const pugi::xml_node& node) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

// The first element named `name` among `node` and the siblings after it.
pugi::xml_node ElementNamedFrom(pugi::xml_node node, const std::string& name) {
  for (; node; node = node.next_sibling()) {
    if (node.type() == pugi::node_element && name == node.name()) return node;
  }
  return pugi::xml_node();
}

bool EndsWithLineBreak(const pugi::xml_node& node) {
  if (node.type() != pugi::node_pcdata) return false;
  const char* value = node.value();
  size_t length = std::strlen(value);
  return length > 0 && value[length - 1] == '\n';
}

bool StartsWithLineBreak(const pugi::xml_node& node) {
  if (node.type() != pugi::node_pcdata) return false;
  return node.value()[0] == '\r' || node.value()[0] == '\n';
}

// UTF-16LE (without byte-order mark) to UTF-8; false for an odd byte count
// or when the conversion fails.
bool Utf16ToUtf8(const char* data, size_t bytes, std::string& out) {
  out.clear();
  if (bytes % 2 != 0) return false;
  size_t units = bytes / 2;
  if (units == 0) return true;
  if (units > 0x7FFFFFFF / 3) return false;
  std::wstring wide(units, L'\0');
  std::memcpy(wide.data(), data, bytes);
  return WideToMultiByte(CP_UTF8, wide, out);
}

bool Utf8ToUtf16Bytes(const std::string& text, std::string& out) {
  out.clear();
  std::wstring wide;
  if (!MultiByteToWide(CP_UTF8, text, wide)) return false;
  out.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
  return true;
}

bool WriteAll(HANDLE file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 24));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

// True when the volume that holds `path` keeps access lists (not FAT, say).
bool KeepsAccessLists(const std::string& path) {
  char root[MAX_PATH + 1] = {};
  DWORD flags = 0;
  return GetVolumePathNameA(path.c_str(), root, MAX_PATH) &&
         GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_PERSISTENT_ACLS);
}

// Gives `to` the access list of `from` (protected from inheritance or not,
// as that one is). Nothing to do on a volume without access lists.
bool CopyAccessList(const std::string& from, const std::string& to) {
  if (!KeepsAccessLists(from)) return true;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD result = GetNamedSecurityInfoA(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       &dacl, nullptr, &descriptor);
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) result = GetLastError();
  if (result == ERROR_SUCCESS && dacl) {  // no access list at all: the new file's own serves as well
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED)
                                                                 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                 : UNPROTECTED_DACL_SECURITY_INFORMATION);
    result = SetNamedSecurityInfoA(const_cast<char*>(to.c_str()), SE_FILE_OBJECT, what, nullptr, nullptr, dacl,
                                   nullptr);
  }
  LocalFree(descriptor);
  SetLastError(result);  // for the caller's trace line
  return result == ERROR_SUCCESS;
}

// How long a save's rename waits for readers that hold the file open without
// FILE_SHARE_DELETE, and the pause between two tries.
constexpr DWORD kRenameWaitMs = 5000;
constexpr DWORD kRenameRetryMs = 50;

// The folder part of a path as written, with its separator ("" for a bare
// name, "C:" for "C:x.xml"), and the file name after it.
void SplitFileName(const std::string& path, std::string& folder, std::string& name) {
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) cut = path.size() >= 2 && path[1] == ':' ? 1 : std::string::npos;
  folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  name = path.substr(folder.size());
}

// `candidate` is the name of a save's temporary file of the file `name`
// (SaveTemporaryPath), letter case aside.
bool IsTemporaryFileOf(const std::string& name, const char* candidate) {
  const std::string text = candidate;
  const size_t hexDigits = 12;
  if (text.size() != name.size() + 2 + hexDigits + 4) return false;
  if (CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, text.c_str(), static_cast<int>(name.size()),
                     name.c_str(), static_cast<int>(name.size())) != CSTR_EQUAL)
    return false;
  size_t at = name.size();
  if (text.compare(at, 2, ".~") != 0) return false;
  for (size_t i = at + 2; i < at + 2 + hexDigits; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return lstrcmpiA(text.c_str() + at + 2 + hexDigits, ".tmp") == 0;
}

// Removes the temporary files that earlier saves of the file left behind (a
// writer that ended in the middle of its save). Saves of one file hold its
// lock, so none of them belongs to a save under way.
void RemoveStaleTemporaryFiles(const std::string& path) {
  std::string folder, name;
  SplitFileName(path, folder, name);
  std::vector<std::string> stale;
  WIN32_FIND_DATAA found;
  unique_hfind find(FindFirstFileA((path + ".~*.tmp").c_str(), &found));
  if (!find) return;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && IsTemporaryFileOf(name, found.cFileName))
      stale.push_back(folder + found.cFileName);
  } while (FindNextFileA(find.get(), &found));
  find.reset();
  for (const std::string& file : stale) DeleteFileA(file.c_str());
}

// A new temporary file beside the file, for writing; `temp` is its path
// (empty when none could be made).
unique_hfile CreateTemporaryFile(const std::string& path, std::string& temp) {
  static LONG count = 0;
  DWORD error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = SaveTemporaryPath(path, GetCurrentProcessId(), static_cast<unsigned>(InterlockedIncrement(&count)));
    unique_hfile file(CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) return file;
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  LogMessage("cannot create a temporary file beside %s: %s", path.c_str(), SystemErrorText(error).c_str());
  temp.clear();
  return unique_hfile();
}

// Renames the temporary file over the file. A reader that holds the file
// open without FILE_SHARE_DELETE makes the rename fail for as long as it
// does: it is tried again for a few seconds.
bool RenameOver(const std::string& temp, const std::string& path) {
  const DWORD start = GetTickCount();
  while (true) {
    if (MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) {
      LogMessage("cannot replace %s: %s", path.c_str(), SystemErrorText(error).c_str());
      return false;
    }
    if (GetTickCount() - start >= kRenameWaitMs) {
      LogMessage("cannot replace %s: another program keeps it open", path.c_str());
      return false;
    }
    Sleep(kRenameRetryMs);
  }
}

}  // namespace

bool WriteFileReplacing(const std::string& path, const std::string& bytes) {
  WIN32_FILE_ATTRIBUTE_DATA old{};
  bool exists = GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &old) != 0;
  if (exists && (old.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
    LogMessage("cannot replace %s: it is read-only", path.c_str());
    return false;
  }
  if (exists && (old.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    LogMessage("cannot replace %s: it is a folder", path.c_str());
    return false;
  }

  RemoveStaleTemporaryFiles(path);
  std::string temp;
  // Each step that fails says so with the system's error.
  const auto step = [&](const char* what, bool done) {
    if (!done) LogMessage("cannot replace %s: %s %s: %s", path.c_str(), what, temp.c_str(),
                          SystemErrorText(GetLastError()).c_str());
    return done;
  };
  bool ok;
  {
    unique_hfile file = CreateTemporaryFile(path, temp);
    ok = file && step("cannot write", WriteAll(file.get(), bytes)) &&
         step("cannot flush", FlushFileBuffers(file.get()) != 0);
    if (ok && exists) SetFileTime(file.get(), &old.ftCreationTime, nullptr, nullptr);
  }
  if (temp.empty()) return false;
  // The new file takes the place of the old one with the old one's access
  // list, attributes and creation time. One rename does it, so that the
  // description is never missing: ReplaceFileA would keep these by itself,
  // but Wine's moves the old file away first and then the new one in.
  if (ok && exists) ok = step("cannot give its access list to", CopyAccessList(path, temp));
  if (ok && exists) {
    DWORD attributes = old.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
    ok = step("cannot give its attributes to",
              SetFileAttributesA(temp.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL) != 0);
  }
  if (ok) ok = RenameOver(temp, path);
  if (!ok) DeleteFileA(temp.c_str());
  return ok;
}

std::string SystemErrorText(unsigned long error) {
  char buffer[512] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                buffer, sizeof buffer, nullptr);
  std::string text(buffer, std::min<DWORD>(length, sizeof buffer - 1));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const std::string code = "error " + std::to_string(error);
  return text.empty() ? code : text + " (" + code + ")";
}

std::string SaveTemporaryPath(const std::string& path, unsigned long processId, unsigned count) {
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".~%08lX%04X.tmp", processId, count & 0xFFFF);
  return path + suffix;
}

CMarkupSTL::CMarkupSTL() { ResetPosition(); }

CMarkupSTL::~CMarkupSTL() = default;

bool CMarkupSTL::Text::Reserve(size_t bytes) {
  if (bytes <= capacity) return true;
  try {
    auto grown = std::make_unique_for_overwrite<char[]>(bytes);
    if (size) std::memcpy(grown.get(), data.get(), size);
    data = std::move(grown);
    capacity = bytes;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool CMarkupSTL::ReadFileText(const std::string& path) {
  text_.size = 0;
  unique_hfile file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Failed(SystemErrorText(GetLastError()));
  // A device (COM1, AUX) or a pipe may never end a read.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return Failed(kNotADiskFile);
  // A description is small: one read takes it whole, without asking for the
  // size first. A larger file is read on at the size it has.
  constexpr size_t kFirstRead = 64 * 1024;
  if (!text_.Reserve(kFirstRead)) return Failed(kOutOfMemory);
  while (true) {
    if (text_.size == text_.capacity) {
      LARGE_INTEGER size{};
      if (!GetFileSizeEx(file.get(), &size)) return Failed(SystemErrorText(GetLastError()));
      if (size.QuadPart >= 0x7FFFFFFF) return Failed("it is larger than 2 GiB");
      // one byte more than the size, so that the end shows as a short read
      if (!text_.Reserve(std::max(static_cast<size_t>(size.QuadPart) + 1, text_.capacity + kFirstRead)))
        return Failed(kOutOfMemory);
    }
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(text_.capacity - text_.size, 1u << 24));
    DWORD read = 0;
    if (!ReadFile(file.get(), text_.data.get() + text_.size, chunk, &read, nullptr))
      return Failed(SystemErrorText(GetLastError()));
    if (read == 0) return true;
    text_.size += read;
  }
}

bool CMarkupSTL::Failed(std::string reason) {
  loadFailure_ = std::move(reason);
  return false;
}

bool CMarkupSTL::Parse() {
  utf8Bom_ = text_.size >= 3 && std::memcmp(text_.data.get(), "\xEF\xBB\xBF", 3) == 0;
  // The parser ends the text at a NUL byte: what follows would be lost by a save.
  const void* nul = std::memchr(text_.data.get(), '\0', text_.size);
  hasNul_ = nul != nullptr;
  const size_t nulAt = hasNul_ ? static_cast<size_t>(static_cast<const char*>(nul) - text_.data.get()) : 0;
  // The parser takes the buffer's last character for its terminator: a NUL
  // of our own keeps the last character of the text.
  if (!text_.Reserve(text_.size + 1)) return Failed(kOutOfMemory);
  text_.data[text_.size++] = '\0';
  pugi::xml_parse_result result =
      doc_.load_buffer_inplace(text_.data.get(), text_.size, kParseFlags, pugi::encoding_utf8);
  if (!result) {
    if (hasNul_ && nulAt <= static_cast<size_t>(result.offset)) return Failed("a NUL byte" + At(nulAt));
    std::string reason = result.description();
    if (!reason.empty()) reason[0] = LowerAscii(reason[0]);
    return Failed(reason + At(static_cast<size_t>(result.offset)));
  }
  // One root element; outside it only white space, comments, processing
  // instructions, the declaration and the document type.
  pugi::xml_node root;
  for (pugi::xml_node node = doc_.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_element) {
      if (root) return Failed("a second root element" + At(node.offset_debug() - 1));
      root = node;
    } else if (node.type() == pugi::node_cdata || (node.type() == pugi::node_pcdata && !IsBlank(node.value()))) {
      return Failed("text outside the root element" + At(node.offset_debug()));
    }
  }
  if (!root) return Failed("it has no root element");
  if (!QuoteAttributes()) return Failed(kOutOfMemory);
  return true;
}

std::string CMarkupSTL::At(ptrdiff_t textOffset) const {
  if (textOffset < 0) return std::string();
  size_t offset = static_cast<size_t>(textOffset);
  if (utf16Text_) {
    // The text was converted from UTF-16LE: two bytes per UTF-16 unit, after the byte-order mark.
    const int units = offset == 0 ? 0
                                  : MultiByteToWideChar(CP_UTF8, 0, text_.data.get(),
                                                        static_cast<int>(std::min(offset, text_.size)), nullptr, 0);
    offset = 2 + 2 * static_cast<size_t>(units);
  }
  return " at byte " + std::to_string(offset);
}

// Attribute values are written back between double quotes, as they stand: a
// double quote inside a value (one given in single quotes) becomes &quot;.
bool CMarkupSTL::QuoteAttributes() {
  pugi::xml_node node = doc_.first_child();
  while (node) {
    for (pugi::xml_attribute attribute = node.first_attribute(); attribute; attribute = attribute.next_attribute()) {
      const char* value = attribute.value();
      if (!std::strchr(value, '"')) continue;
      std::string quoted;
      for (; *value; ++value) {
        if (*value == '"') quoted += "&quot;";
        else quoted += *value;
      }
      if (!attribute.set_value(quoted.c_str())) return false;
    }
    // the next node in document order
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
  return true;
}

std::string CMarkupSTL::SaveRefusal() const {
  if (!doc_.first_child()) return std::string();
  if (hasNul_) return "it holds a NUL byte";
  for (pugi::xml_node node = doc_.first_child(); node; node = node.next_sibling()) {
    // References to declared entities would be read as they stand, not as
    // what they stand for.
    if (node.type() == pugi::node_doctype && DeclaresEntities(node.value())) return "it declares entities";
    if (node.type() == pugi::node_declaration) {
      const char* encoding = node.attribute("encoding").value();
      if (*encoding && !EqualNoCase(encoding, "UTF-8") && !EqualNoCase(encoding, "UTF-16"))
        return std::string("it is declared in ") + encoding + ", not in UTF-8 or UTF-16";
    }
  }
  return std::string();
}

bool CMarkupSTL::LoadFile(const std::string& path) {
  ClearDoc();
  loadFailure_.clear();
  const bool ok = ReadFileText(path) && DecodeText() && Parse();
  if (!ok) ClearDoc();
  utf16_ = ok && utf16Text_;
  ResetPosition();
  return ok;
}

// The text as UTF-8: a UTF-16LE file (FF FE) converted, any other taken as
// it is, unless its byte-order mark names an encoding that is not read.
bool CMarkupSTL::DecodeText() {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text_.data.get());
  const size_t size = text_.size;
  if (size == 0) return Failed("it is empty");
  const auto startsWith = [&](const char* mark, size_t length) {
    return size >= length && std::memcmp(bytes, mark, length) == 0;
  };
  if (startsWith("\xFF\xFE\0\0", 4)) return Failed("it is UTF-32LE; only UTF-8 and UTF-16LE are read");
  if (startsWith("\0\0\xFE\xFF", 4)) return Failed("it is UTF-32BE; only UTF-8 and UTF-16LE are read");
  if (startsWith("\xFE\xFF", 2)) return Failed("it is UTF-16BE; only UTF-8 and UTF-16LE are read");
  utf16Text_ = size > 2 && startsWith("\xFF\xFE", 2);
  if (!utf16Text_) return true;
  if (size % 2 != 0) return Failed("its UTF-16 text has an odd number of bytes (" + std::to_string(size) + ")");
  std::string utf8;
  bool converted = false;
  try {
    converted = Utf16ToUtf8(text_.data.get() + 2, size - 2, utf8);
  } catch (const std::bad_alloc&) {
    return Failed(kOutOfMemory);
  }
  text_.size = 0;
  if (!converted) return Failed("its UTF-16 text cannot be converted");
  if (!text_.Reserve(utf8.size())) return Failed(kOutOfMemory);
  std::memcpy(text_.data.get(), utf8.data(), utf8.size());
  text_.size = utf8.size();
  return true;
}

std::string CMarkupSTL::GetDoc() const {
  std::string text;
  if (!doc_.first_child()) return text;
  if (utf8Bom_ && !utf16_) text = "\xEF\xBB\xBF";
  StringWriter writer(text);
  doc_.save(writer, "", kSaveFlags, pugi::encoding_utf8);
  return text;
}

bool CMarkupSTL::SaveFile(const std::string& path) const {
  const std::string refusal = SaveRefusal();
  if (!refusal.empty()) {
    LogMessage("cannot save %s: %s", path.c_str(), refusal.c_str());
    return false;
  }
  std::string bytes;
  try {
    std::string text = GetDoc();
    if (utf16_ && !text.empty()) {
      std::string wide;
      if (!Utf8ToUtf16Bytes(text, wide)) return false;
      bytes.reserve(wide.size() + 2);
      bytes = "\xFF\xFE";
      bytes += wide;
    } else {
      bytes.swap(text);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return WriteFileReplacing(path, bytes);
}

void CMarkupSTL::ClearDoc() {
  doc_.reset();
  text_.size = 0;
  // the memory of a small text is kept for the next load
  if (text_.capacity > (1u << 20)) {
    text_.data.reset();
    text_.capacity = 0;
  }
  utf16_ = false;
  utf16Text_ = false;
  utf8Bom_ = false;
  hasNul_ = false;
  ResetPosition();
}

void CMarkupSTL::ResetPosition() {
  parent_ = doc_;
  current_ = pugi::xml_node();
}

bool CMarkupSTL::FindElementByPath(const std::string& path) {
  pugi::xml_node level = path.starts_with("/") ? pugi::xml_node(doc_) : parent_;
  pugi::xml_node found;
  size_t pos = 0;
  bool any = false;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) {
      pugi::xml_node next = ElementNamedFrom(level.first_child(), path.substr(pos, end - pos));
      if (!next) return false;
      found = next;
      level = next;
      any = true;
    }
    pos = end + 1;
  }
  if (!any) return false;
  parent_ = found.parent();
  current_ = found;
  return true;
}

std::unordered_map<std::string, pugi::xml_node> CMarkupSTL::ChildElementsAt(const std::string& path) {
  std::unordered_map<std::string, pugi::xml_node> children;
  if (!FindElementByPath(path)) return children;
  for (pugi::xml_node child = current_.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) children.emplace(child.name(), child);  // the first one stays
  }
  return children;
}

bool CMarkupSTL::FindChildElement(const std::string& name) {
  pugi::xml_node found = ElementNamedFrom(current_ ? current_.next_sibling() : parent_.first_child(), name);
  if (!found) return false;
  current_ = found;
  return true;
}

bool CMarkupSTL::EnterElement() {
  if (!current_) return false;
  parent_ = current_;
  current_ = pugi::xml_node();
  return true;
}

std::string CMarkupSTL::GetElementText() const { return ElementText(current_); }

std::vector<pugi::xml_node> CMarkupSTL::FirstChildElementsNamed(const pugi::xml_node& element,
                                                                const std::vector<const char*>& names) {
  std::vector<pugi::xml_node> found(names.size());
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    for (size_t i = 0; i < names.size(); ++i) {
      if (!found[i] && std::strcmp(child.name(), names[i]) == 0) found[i] = child;
    }
  }
  return found;
}

std::string CMarkupSTL::ElementText(const pugi::xml_node& element) {
  std::string text;
  if (!element || HasElementChild(element)) return text;
  bool hasCdata = false;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_cdata) hasCdata = true;
  }
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_cdata) {
      text += child.value();
    } else if (child.type() == pugi::node_pcdata) {
      // The line breaks around a CDATA section are layout, not value.
      if (hasCdata && IsBlank(child.value())) continue;
      AppendDecoded(text, child.value());
    }
  }
  return text;
}

bool CMarkupSTL::SetElementText(const std::string& text) {
  if (!current_ || HasElementChild(current_)) return false;
  while (pugi::xml_node child = current_.first_child()) current_.remove_child(child);
  pugi::xml_node data = current_.append_child(pugi::node_pcdata);
  return data && data.set_value(EscapeText(text).c_str());
}

bool CMarkupSTL::AddChildElement(const std::string& name, const std::string* text) {
  if (!IsXmlName(name)) return false;
  pugi::xml_node added;
  if (parent_.type() == pugi::node_document) {
    for (pugi::xml_node node = doc_.first_child(); node; node = node.next_sibling()) {
      if (node.type() == pugi::node_element) return false;
    }
    added = doc_.append_child(name.c_str());
    if (!added) return false;
    doc_.append_child(pugi::node_pcdata).set_value(kLineEnd);
  } else {
    pugi::xml_node last;
    for (pugi::xml_node node = parent_.last_child(); node; node = node.previous_sibling()) {
      if (node.type() == pugi::node_element) {
        last = node;
        break;
      }
    }
    if (last) {
      // After the last child element, on a line of its own: the layout that
      // followed that element now follows the new one.
      pugi::xml_node lineBreak = parent_.insert_child_after(pugi::node_pcdata, last);
      lineBreak.set_value(kLineEnd);
      added = parent_.insert_child_after(name.c_str(), lineBreak);
      if (!added) return false;
      if (!StartsWithLineBreak(added.next_sibling()))
        parent_.insert_child_after(pugi::node_pcdata, added).set_value(kLineEnd);
    } else {
      if (!EndsWithLineBreak(parent_.last_child())) parent_.append_child(pugi::node_pcdata).set_value(kLineEnd);
      added = parent_.append_child(name.c_str());
      if (!added) return false;
      parent_.append_child(pugi::node_pcdata).set_value(kLineEnd);
    }
  }
  if (text) {
    pugi::xml_node data = added.append_child(pugi::node_pcdata);
    if (!data || !data.set_value(EscapeText(*text).c_str())) return false;
  }
  current_ = added;
  return true;
}
