// Small helpers of the description tests: description files in a scratch
// folder, UTF-16LE encoding, and a short description with hotfix entries.
#pragma once
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/tracelog.h"
#include "paths.h"

namespace desctest {

// UTF-8 text to UTF-16LE bytes (without byte-order mark).
inline std::string Utf16Bytes(const std::string& utf8) {
  int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), units);
  return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
}

inline std::string FileText(const std::string& path) {
  std::string bytes;
  testsupport::ReadFileBytes(path, &bytes);
  return bytes;
}

// One entry element as Add writes it.
inline std::string Entry(const std::string& name, const std::string& index, const std::string& id = "HF-ID",
                         const std::string& reboot = "0", const std::string& filePath = "C:\\a.jar") {
  return "<" + name + ">\r\n<Index>" + index + "</Index>\r\n<Id>" + id + "</Id>\r\n<Hash>h" + index +
         "</Hash>\r\n<OID>1.3.6.1.4.1.7193.1</OID>\r\n<VerMin>8.0</VerMin>\r\n<VerMax>8.9</VerMax>\r\n<Reboot>" +
         reboot + "</Reboot>\r\n<FilePath>" + filePath + "</FilePath>\r\n</" + name + ">\r\n";
}

// A description with the given content list and entry elements.
inline std::string Description(const std::string& content, const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<setup>\r\n<hotfix>\r\n<content>" + content +
         "</content>\r\n</hotfix>\r\n" + entries + "</setup>\r\n";
}

// The path as Wine's drive Z: spells it (Z: is the Unix root), in the form
// "Z:\\work\\...\\drive_c\\..."; empty when not under Wine.
inline std::string UnixDriveSpelling(const std::string& path) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  const auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return std::string();
  std::wstring wide(path.begin(), path.end());
  char* name = unixName(wide.c_str());
  if (!name) return std::string();
  std::string spelling = std::string("Z:") + name;
  HeapFree(GetProcessHeap(), 0, name);
  for (char& c : spelling) {
    if (c == '/') c = '\\';
  }
  return spelling;
}

// The 8.3 short spelling of an existing path.
inline std::string ShortSpelling(const std::string& path) {
  char buffer[MAX_PATH + 1] = {};
  DWORD length = GetShortPathNameA(path.c_str(), buffer, MAX_PATH);
  return length > 0 && length <= MAX_PATH ? std::string(buffer) : std::string();
}

// Message texts (after the TAB) that one process (this one unless told)
// wrote to the trace log since construction.
class TraceLines {
 public:
  TraceLines() : path_(GetLogFilePath()), start_(FileText(path_).size()) {}
  std::vector<std::string> Of(unsigned long processId = GetCurrentProcessId()) const {
    std::vector<std::string> texts;
    const std::string bytes = FileText(path_);
    char tag[32];
    std::snprintf(tag, sizeof tag, " p:%04lu ", processId);
    for (size_t at = std::min(start_, bytes.size()); at < bytes.size();) {
      size_t end = bytes.find("\r\n", at);
      if (end == std::string::npos) end = bytes.size();
      const std::string line = bytes.substr(at, end - at);
      at = end + 2;
      const size_t tab = line.find('\t');
      if (line.find(tag) != std::string::npos && tab != std::string::npos) texts.push_back(line.substr(tab + 1));
    }
    return texts;
  }
  bool Has(const std::string& text, unsigned long processId = GetCurrentProcessId()) const {
    const std::vector<std::string> texts = Of(processId);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

 private:
  std::string path_;
  size_t start_;
};

}  // namespace desctest
