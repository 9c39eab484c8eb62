// Small helpers of the description tests: description files in a scratch
// folder, UTF-16LE encoding, and a short description with hotfix entries.
#pragma once
#include <windows.h>

#include <string>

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

}  // namespace desctest
