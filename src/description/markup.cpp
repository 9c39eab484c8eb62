#include "markup.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "handles.h"

namespace {

// CR LF is kept in text as it stands (no end-of-line normalisation), white
// space between elements is kept, and the document may carry white space
// before and after its root (checked in Parse).
constexpr unsigned kParseFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute |
                                 pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi |
                                 pugi::parse_declaration | pugi::parse_doctype | pugi::parse_fragment;
// Written as read: no indentation, no declaration of our own.
constexpr unsigned kSaveFlags = pugi::format_raw | pugi::format_no_declaration;

const char kLineEnd[] = "\r\n";

class StringWriter : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  void write(const void* data, size_t size) override { out_.append(static_cast<const char*>(data), size); }

 private:
  std::string& out_;
};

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

bool HasElementChild(const pugi::xml_node& node) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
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
  int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(units), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return false;
  out.resize(static_cast<size_t>(length));
  return WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(units), out.data(), length, nullptr,
                             nullptr) == length;
}

bool Utf8ToUtf16Bytes(const std::string& text, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  if (text.size() > 0x7FFFFFFF) return false;
  int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (units <= 0) return false;
  std::wstring wide(static_cast<size_t>(units), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units) != units)
    return false;
  out.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  // "C:\x.xml": the folder is "C:\", not the drive's current folder "C:".
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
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

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  bytes.clear();
  unique_hfile file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  // A description is small: one read takes it whole, without asking for the
  // size first. A larger file is read on at the size it has.
  constexpr size_t kFirstRead = 64 * 1024;
  try {
    bytes.resize(kFirstRead);
    size_t done = 0;
    while (true) {
      if (done == bytes.size()) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > 0x7FFFFFFF) return false;
        // one byte more than the size, so that the end shows as a short read
        size_t want = std::max(static_cast<size_t>(size.QuadPart) + 1, bytes.size() + kFirstRead);
        bytes.resize(want);
      }
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 24));
      DWORD read = 0;
      if (!ReadFile(file.get(), bytes.data() + done, chunk, &read, nullptr)) return false;
      if (read == 0) break;
      done += read;
    }
    bytes.resize(done);
  } catch (const std::bad_alloc&) {
    bytes.clear();
    return false;
  }
  return true;
}

bool WriteFileReplacing(const std::string& path, const std::string& bytes) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) return false;

  char temp[MAX_PATH + 1] = {};
  if (GetTempFileNameA(FolderOf(path).c_str(), "pwd", 0, temp) == 0) return false;
  bool ok;
  {
    unique_hfile file(CreateFileA(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ok = file && WriteAll(file.get(), bytes) && FlushFileBuffers(file.get());
  }
  if (ok) {
    if (exists) {
      // Keeps the attributes, the security and the creation time of the file.
      ok = ReplaceFileA(path.c_str(), temp, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
      // Wine's ReplaceFileA leaves the new file's own attributes.
      if (ok && GetFileAttributesA(path.c_str()) != attributes) SetFileAttributesA(path.c_str(), attributes);
      // Gone between the query and the replacement: the new file is simply moved there.
      if (!ok && GetLastError() == ERROR_FILE_NOT_FOUND && GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        exists = false;
    }
    if (!exists) ok = MoveFileExA(temp, path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!ok) DeleteFileA(temp);
  return ok;
}

CMarkupSTL::CMarkupSTL() { ResetPosition(); }

CMarkupSTL::~CMarkupSTL() = default;

bool CMarkupSTL::Parse() {
  utf8Bom_ = buffer_.size() >= 3 && std::memcmp(buffer_.data(), "\xEF\xBB\xBF", 3) == 0;
  // The parser takes the buffer's last character for its terminator: a NUL
  // of our own keeps the last character of the text.
  buffer_.push_back('\0');
  pugi::xml_parse_result result =
      doc_.load_buffer_inplace(buffer_.data(), buffer_.size(), kParseFlags, pugi::encoding_utf8);
  bool ok = static_cast<bool>(result);
  // One root element; outside it only white space, comments, processing
  // instructions, the declaration and the document type.
  int roots = 0;
  for (pugi::xml_node node = doc_.first_child(); ok && node; node = node.next_sibling()) {
    if (node.type() == pugi::node_element) {
      ++roots;
    } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      if (node.type() == pugi::node_cdata || !IsBlank(node.value())) ok = false;
    }
  }
  if (roots != 1) ok = false;
  if (!ok) ClearDoc();
  ResetPosition();
  return ok;
}

bool CMarkupSTL::LoadFile(const std::string& path) {
  ClearDoc();
  std::string bytes;
  if (!ReadWholeFile(path, bytes) || bytes.empty()) {
    ResetPosition();
    return false;
  }
  bool utf16 = bytes.size() > 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
               static_cast<unsigned char>(bytes[1]) == 0xFE;
  if (utf16) {
    if (!Utf16ToUtf8(bytes.data() + 2, bytes.size() - 2, buffer_)) {
      ClearDoc();
      ResetPosition();
      return false;
    }
  } else {
    buffer_.swap(bytes);
  }
  bool ok = Parse();
  utf16_ = ok && utf16;
  return ok;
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
  buffer_.clear();
  buffer_.shrink_to_fit();
  utf16_ = false;
  utf8Bom_ = false;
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
      std::string piece = path.substr(pos, end - pos);
      pugi::xml_node next;
      for (pugi::xml_node child = level.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && piece == child.name()) {
          next = child;
          break;
        }
      }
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

bool CMarkupSTL::FindChildElement(const std::string& name) {
  pugi::xml_node start = current_ ? current_.next_sibling() : parent_.first_child();
  for (pugi::xml_node node = start; node; node = node.next_sibling()) {
    if (node.type() == pugi::node_element && name == node.name()) {
      current_ = node;
      return true;
    }
  }
  return false;
}

bool CMarkupSTL::EnterElement() {
  if (!current_) return false;
  parent_ = current_;
  current_ = pugi::xml_node();
  return true;
}

std::string CMarkupSTL::GetElementText() const {
  std::string text;
  if (!current_ || HasElementChild(current_)) return text;
  bool hasCdata = false;
  for (pugi::xml_node child = current_.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_cdata) hasCdata = true;
  }
  for (pugi::xml_node child = current_.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_cdata) {
      text += child.value();
    } else if (child.type() == pugi::node_pcdata) {
      // The line breaks around a CDATA section are layout, not value.
      if (hasCdata && IsBlank(child.value())) continue;
      text += child.value();
    }
  }
  return text;
}

bool CMarkupSTL::SetElementText(const std::string& text) {
  if (!current_ || HasElementChild(current_)) return false;
  while (pugi::xml_node child = current_.first_child()) current_.remove_child(child);
  pugi::xml_node data = current_.append_child(pugi::node_pcdata);
  return data && data.set_value(text.c_str());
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
    if (!data || !data.set_value(text->c_str())) return false;
  }
  current_ = added;
  return true;
}
