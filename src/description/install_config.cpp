#include "description/install_config.h"

#include <shlobj.h>

#include <algorithm>
#include <new>
#include <vector>

#include "base/system_api.h"
#include "base/system_text.h"
#include "base/tracelog.h"
#include "base/utils.h"

namespace {

const char kVariablesPath[] = "/setup/config/variables/";

// Size of the buffer in which a path macro is expanded.
constexpr size_t kMacroBuffer = 260;

struct PathMacro {
  const char* name;
  int folder;  // CSIDL value; below 0 for the special cases
};
constexpr int kTempFolder = -1;
constexpr int kModuleFolder = -2;

// In the order in which they are compared.
const PathMacro kPathMacros[] = {
    {"%ALTSTARTUP%", CSIDL_ALTSTARTUP},
    {"%APPDATA%", CSIDL_APPDATA},
    {"%COMMON_APPDATA%", CSIDL_COMMON_APPDATA},
    // The user's desktop folder, like %DESKTOPDIRECTORY%, not the all-users desktop.
    {"%COMMON_DESKTOPDIRECTORY%", CSIDL_DESKTOPDIRECTORY},
    {"%COMMON_DOCUMENTS%", CSIDL_COMMON_DOCUMENTS},
    {"%COMMON_FAVORITES%", CSIDL_COMMON_FAVORITES},
    {"%COMMON_PROGRAMS%", CSIDL_COMMON_PROGRAMS},
    {"%COMMON_STARTMENU%", CSIDL_COMMON_STARTMENU},
    {"%COMMON_STARTUP%", CSIDL_COMMON_STARTUP},
    {"%CONTROLS%", CSIDL_CONTROLS},
    {"%COOKIES%", CSIDL_COOKIES},
    {"%DESKTOPDIRECTORY%", CSIDL_DESKTOPDIRECTORY},
    {"%FAVORITES%", CSIDL_FAVORITES},
    {"%LOCAL_APPDATA%", CSIDL_LOCAL_APPDATA},
    {"%MODULE_PATH%", kModuleFolder},
    {"%PERSONAL%", CSIDL_PERSONAL},
    {"%PROGRAM_FILES%", CSIDL_PROGRAM_FILES},
    {"%PROGRAM_FILES_COMMON%", CSIDL_PROGRAM_FILES_COMMON},
    {"%PROGRAMS%", CSIDL_PROGRAMS},
    {"%STARTMENU%", CSIDL_STARTMENU},
    {"%STARTUP%", CSIDL_STARTUP},
    {"%SYSTEM%", CSIDL_SYSTEM},
    {"%TEMP%", kTempFolder},
    {"%TMP%", kTempFolder},
    {"%WINDOWS%", CSIDL_WINDOWS},
};

// true when every byte is a character of 7-bit ASCII other than NUL: the same
// text in UTF-8 and in every ANSI code page.
bool IsPlainAscii(const std::string& text) {
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte >= 0x80) return false;
  }
  return true;
}

// Converts through UTF-16; the result is taken up to its first NUL.
std::string ConvertCodePage(const std::string& text, UINT from, UINT to) {
  // The Windows conversion functions count in int, hence the upper bound. An empty result stands
  // for empty input and for a failed conversion alike.
  if (text.empty() || text.size() > 0x7FFFFFFF) return std::string();
  if (IsPlainAscii(text)) return text;
  std::wstring wide;
  std::string out;
  if (!MultiByteToWide(from, text, wide) || !WideToMultiByte(to, wide, out)) return std::string();
  size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  return out;
}

// The next "%" at or after `from` (the start of a character) that is not the
// second byte of a double-byte character.
size_t FindPercent(const std::string& text, size_t from) {
  // A lead byte is skipped together with the byte after it; one at the very end of the text counts
  // as a single byte, so the scan can't run past the end.
  size_t i = from;
  while (i < text.size()) {
    if (text[i] == '%') return i;
    // no lead byte below 0x80
    i += (static_cast<BYTE>(text[i]) >= 0x80 && IsDBCSLeadByte(static_cast<BYTE>(text[i])) && i + 1 < text.size()) ? 2 : 1;
  }
  return std::string::npos;
}

// The folder of the running executable; it cannot change while the process runs.
const std::string& ModuleFolder() {
  // The folder has no trailing backslash: C:\app\run.exe gives C:\app. It stays empty when the
  // path of the executable can't be had, and ExpandPathMacro then leaves the reference alone.
  static const std::string folder = [] {
    std::string path = ExecutablePath();
    const size_t slash = path.rfind('\\');
    if (slash != std::string::npos) path.resize(slash);
    return path;
  }();
  return folder;
}

// Releases the lock taken by a read or write, also when it ends by an exception.
class LockRelease {
 public:
  explicit LockRelease(CSyncMarkupSTL* doc) : doc_(doc) {}
  ~LockRelease() {
    if (doc_) doc_->Unlock();
  }
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;

 private:
  CSyncMarkupSTL* doc_;
};

}  // namespace

std::string Utf8ToAnsi(const std::string& utf8) { return ConvertCodePage(utf8, CP_UTF8, CP_ACP); }

std::string AnsiToUtf8(const std::string& ansi) { return ConvertCodePage(ansi, CP_ACP, CP_UTF8); }

std::string ExpandPathMacro(const std::string& reference) {
  // A reference of 260 bytes or more, percent signs included, expands to nothing, unlike a shorter
  // unknown one, which is returned as it stands.
  if (reference.size() >= kMacroBuffer) return std::string();
  for (const PathMacro& macro : kPathMacros) {
    // The whole reference is compared with its percent signs and without regard to case, so %temp%
    // matches and TEMP does not.
    if (!EqualsNoCase(reference, macro.name)) continue;
    char buffer[kMacroBuffer + 1] = {};
    bool ok;
    if (macro.folder == kTempFolder) {
      // GetTempPathA returns the size it needs when the buffer is too small, so a result of 260 or
      // more means that no path was stored. The path it gives ends in a backslash, unlike the
      // module folder.
      DWORD length = GetTempPathA(kMacroBuffer, buffer);
      ok = length > 0 && length < kMacroBuffer;
    } else if (macro.folder == kModuleFolder) {
      const std::string& folder = ModuleFolder();
      return folder.empty() ? reference : folder;
    } else {
      // shell32 is loaded only when a shell folder is asked for
      static const auto getFolder =
          SystemFunction<decltype(&SHGetSpecialFolderPathA)>("shell32.dll", "SHGetSpecialFolderPathA");
      // The final FALSE asks Windows not to create a missing folder. A virtual folder such as the
      // one for %CONTROLS% has no path, so the call fails and the reference stays in the text.
      ok = getFolder && getFolder(nullptr, buffer, macro.folder, FALSE) != FALSE;
    }
    // A folder that the system cannot tell leaves the reference as it stands.
    return ok ? std::string(buffer) : reference;
  }
  return reference;
}

CInstallConfig::CInstallConfig() = default;

CInstallConfig::~CInstallConfig() = default;

int CInstallConfig::Open(const std::string& path) {
  const auto refuse = [&](const std::string& reason) {
    if (!path.empty()) LogMessage("cannot read %s: %s", path.c_str(), reason.c_str());
    fileName_.clear();
    closed_ = true;
    return 13;
  };
  DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return refuse(SystemErrorText(GetLastError()));
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return refuse("it is a folder");
  fileName_ = path;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    if (doc_.Open(path)) {
      closed_ = false;
      return 0;
    }
    if (attempt < kOpenAttempts) Sleep(kOpenRetryMs);
  }
  return refuse(doc_.Failure());
}

std::string CInstallConfig::GetValue(const std::string& path, bool lock) {
  std::string value;
  // The result of the read is dropped, so a caller can't tell a failed read from an empty value;
  // ReadValue can.
  ReadValue(path, lock, value);
  return value;
}

bool CInstallConfig::ReadValue(const std::string& path, bool lock, std::string& value) {
  value.clear();
  try {
    if (lock && !doc_.Lock(true)) return false;
    // Built only after Lock succeeded, so a lock that was not obtained is not released. An
    // unlocked read passes null and releases nothing.
    LockRelease release(lock ? &doc_ : nullptr);
    doc_.ResetPosition();
    std::string raw;
    // An element that is not found leaves the raw text empty, and the read still succeeds. False
    // is kept for a failed lock, an expansion that grows too long, or lack of memory.
    if (doc_.FindElementByPath(path)) raw = doc_.GetElementText();
    if (ExpandRead(path, nullptr, std::move(raw), value)) return true;
  } catch (const std::bad_alloc&) {
  }
  value.clear();
  return false;
}

bool CInstallConfig::ReadFields(const std::string& base, const std::vector<const char*>& fields,
                                std::vector<std::string>& values) {
  try {
    doc_.ResetPosition();
    // A missing element becomes a null node, which yields empty fields and no error. No lock is
    // taken here: the fields come from the document as it was last loaded.
    const pugi::xml_node element = doc_.FindElementByPath(base) ? doc_.CurrentElement() : pugi::xml_node();
    return ReadFieldsOfElement(base, element, fields, values);
  } catch (const std::bad_alloc&) {
  }
  values.assign(fields.size(), std::string());
  return false;
}

CInstallConfig::ChildIndex CInstallConfig::IndexChildren(const std::string& parent) {
  try {
    doc_.ResetPosition();
    return doc_.ChildElementsAt(parent);
  } catch (const std::bad_alloc&) {
  }
  return ChildIndex();  // nothing found: each entry's read fails
}

bool CInstallConfig::ReadFieldsOf(const ChildIndex& index, const std::string& parent, const std::string& name,
                                  const std::vector<const char*>& fields, std::vector<std::string>& values) {
  const std::string base = parent + "/" + name;
  // A name of several pieces, or of none, is a path of its own.
  if (name.empty() || name.find('/') != std::string::npos) return ReadFields(base, fields, values);
  const auto element = index.find(name);
  return ReadFieldsOfElement(base, element != index.end() ? element->second : pugi::xml_node(), fields, values);
}

bool CInstallConfig::ReadFieldsOfElement(const std::string& base, const pugi::xml_node& element,
                                         const std::vector<const char*>& fields, std::vector<std::string>& values) {
  values.assign(fields.size(), std::string());
  try {
    // All texts first, from one walk of the element's children.
    const std::vector<pugi::xml_node> nodes = CMarkupSTL::FirstChildElementsNamed(element, fields);
    std::vector<std::string> raw(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) raw[i] = CMarkupSTL::ElementText(nodes[i]);
    return ExpandFields(base, fields, raw, values);
  } catch (const std::bad_alloc&) {
  }
  values.assign(fields.size(), std::string());
  return false;
}

bool CInstallConfig::ExpandFields(const std::string& base, const std::vector<const char*>& fields,
                                  std::vector<std::string>& raw, std::vector<std::string>& values) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!ExpandRead(base, fields[i], std::move(raw[i]), values[i])) {
      // One field that can't be expanded fails them all. The vector keeps one empty string per
      // field, so it can still be indexed by field position.
      values.assign(fields.size(), std::string());
      return false;
    }
  }
  return true;
}

bool CInstallConfig::ExpandRead(const std::string& path, const char* field, std::string&& raw,
                                std::string& value) {
  // Such text is the same in both encodings and has nothing to expand, so it skips the conversion,
  // the scan and the length limit.
  if (IsPlainAscii(raw) && raw.find('%') == std::string::npos) {
    value = std::move(raw);
    return true;
  }
  std::string text = Utf8ToAnsi(raw);
  Expansion expansion;
  // The limit is raised to the text's own length, so a long value without references is still
  // readable; only growth through expansion can exceed it. Each value read this way starts with a
  // fresh budget.
  expansion.limit = std::max(kMaxExpandedLength, text.size());
  if (ExpandValueAt(text, 0, expansion, value)) return true;
  LogMessage("cannot read %s%s%s: its expanded value would be longer than %u bytes", path.c_str(), field ? "/" : "",
             field ? field : "", static_cast<unsigned>(kMaxExpandedLength));
  value.clear();
  return false;
}

// This moves the document's position. The caller can carry on because it scans its own copy of the
// text, and it shares the expansion so that limit and budget cover the outer value as a whole.
bool CInstallConfig::ExpandAt(const std::string& path, int depth, Expansion& expansion, std::string& out) {
  doc_.ResetPosition();
  std::string raw;
  if (doc_.FindElementByPath(path)) raw = doc_.GetElementText();
  return ExpandValueAt(Utf8ToAnsi(raw), depth, expansion, out);
}

std::string CInstallConfig::GetVariable(const std::string& name, bool lock) {
  return GetValue(kVariablesPath + AnsiToUtf8(name), lock);
}

// The text is taken as ANSI already, and variables are looked up without locking. A result that
// grows too long comes back empty.
std::string CInstallConfig::ExpandValue(const std::string& text) {
  std::string out;
  try {
    Expansion expansion;
    expansion.limit = std::max(kMaxExpandedLength, text.size());
    if (!ExpandValueAt(text, 0, expansion, out)) out.clear();
  } catch (const std::bad_alloc&) {
    out.clear();
  }
  return out;
}

// One scan from left to right: each "%" is looked at once.
bool CInstallConfig::ExpandValueAt(const std::string& text, int depth, Expansion& expansion, std::string& out) {
  out.clear();
  size_t pos = 0;
  // With variable X holding 1, a%%b%X%c is read like this: the signs at 1 and 2 enclose nothing
  // and give one percent sign, those at 4 and 6 enclose X and give 1, and the rest is copied,
  // which makes a%b1c.
  while (true) {
    size_t open = FindPercent(text, pos);
    if (open == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, open - pos);
    size_t close = FindPercent(text, open + 1);
    if (close == std::string::npos) {
      out.append(text, open, std::string::npos);  // a lone "%" stays
      break;
    }
    std::string name = text.substr(open + 1, close - open - 1);
    if (name.empty()) {
      out += '%';
    } else {
      std::string variable = kVariablesPath + AnsiToUtf8(name);
      doc_.ResetPosition();
      // Variables are tried before path macros, so a description that defines TEMP overrides the
      // system's folder for %TEMP%.
      if (doc_.FindElementByPath(variable)) {
        // The depth stops a variable that refers to itself. The budget is needed as well, because
        // references multiply: if each text holds two, ten levels already make 1024 expansions at
        // the last one.
        if (depth >= kMaxExpandDepth || expansion.budget <= 0) {
          out.append(text, open, close - open + 1);  // nested too deep or too many: left as it stands
        } else {
          --expansion.budget;
          std::string nested;
          if (!ExpandAt(variable, depth + 1, expansion, nested)) return false;
          out += nested;
        }
      } else {
        // Text that merely lies between two percent signs survives: in 5% of 10% the enclosed part
        // is neither a variable nor a macro and is put back unchanged.
        out += ExpandPathMacro(text.substr(open, close - open + 1));
      }
    }
    // Checked after each reference, so that growth stops early; text appended just before leaving
    // the loop is checked at the return.
    if (out.size() > expansion.limit) return false;
    // The position counts in the source text, not in the result, so a percent sign that came out
    // of an expansion is not paired with a later one.
    pos = close + 1;
  }
  return out.size() <= expansion.limit;
}

bool CInstallConfig::SetValue(const std::string& value, const std::string& path, Percent percent) {
  try {
    std::string doubled;
    doubled.reserve(value.size());
    for (char c : value) {
      doubled += c;
      if (c == '%' && percent == Percent::Doubled) doubled += '%';
    }
    if (closed_) return false;
    if (!doc_.Lock(true)) return false;
    LockRelease release(&doc_);
    std::string text = AnsiToUtf8(doubled);
    std::vector<std::string> pieces;
    SplitString(path, "/\\.", "", false, true, pieces);
    doc_.ResetPosition();
    if (pieces.empty()) return false;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (!doc_.FindChildElement(pieces[i])) doc_.AddChildElement(pieces[i], nullptr);
      if (!doc_.HasCurrentElement()) return false;
      doc_.EnterElement();
    }
    bool result = doc_.FindChildElement(pieces.back()) ? doc_.SetElementText(text)
                                                       : doc_.AddChildElement(pieces.back(), &text);
    if (result && !doc_.SaveLocked()) result = false;
    return result;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
