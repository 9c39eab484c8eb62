// One opened multi-fix description: values read and written by element path,
// each access under the file's lock and on a fresh reload of the file.
// Values are UTF-8 in the file and ANSI code page for the callers; values
// read are expanded: "%NAME%" names a variable under /setup/config/variables
// or one of the built-in path macros, and "%%" stands for one "%".
#pragma once
#include "sync_markup.h"

#include <string>

class CInstallConfig {
 public:
  // Attempts of CSyncMarkupSTL::Open and the pause between two of them.
  static constexpr int kOpenAttempts = 5;
  static constexpr DWORD kOpenRetryMs = 40;
  // Nesting bound of variable references: a reference this deep is left as
  // it stands, so that a variable that refers to itself ends.
  static constexpr int kMaxExpandDepth = 10;
  // Variable references replaced in one value, at most: references that fan
  // out beyond it (each variable naming several others, level after level)
  // are left as they stand, so that the expansion ends in reasonable time.
  static constexpr int kMaxExpansions = 1000;

  CInstallConfig();
  virtual ~CInstallConfig();
  CInstallConfig(const CInstallConfig&) = delete;
  CInstallConfig& operator=(const CInstallConfig&) = delete;

  // 0 on success, 13 when the file cannot be read or opened (5 attempts,
  // 40 ms apart; a missing or unreadable file fails at once).
  int Open(const std::string& path);
  // The text of the element at the path in the ANSI code page, expanded; empty
  // when the element is missing or the file cannot be read at that moment.
  // With lock false the caller holds the lock and the document is not reloaded.
  std::string GetValue(const std::string& path, bool lock);
  // Writes the value ("%" doubled) as the text of the element at the path
  // (pieces separated by "/", "\" or "."), creating missing elements, and
  // saves the file. False when closed, on a failed lock or reload, a path
  // without pieces, an element that cannot be added, an element with child
  // elements, or a failed save.
  bool SetValue(const std::string& value, const std::string& path);

  // Expansion of one value (ANSI code page) against the loaded document.
  std::string ExpandValue(const std::string& text);
  // GetValue of "/setup/config/variables/" + name.
  std::string GetVariable(const std::string& name, bool lock);

  bool IsClosed() const { return closed_; }
  const std::string& FileName() const { return fileName_; }

 private:
  // `budget`: variable references that may still be replaced in this value.
  std::string GetValueAt(const std::string& path, bool lock, int depth, int& budget);
  std::string ExpandValueAt(const std::string& text, int depth, int& budget);

  CSyncMarkupSTL doc_;
  std::string fileName_;
  bool closed_ = true;
};

// The expansion of one built-in path macro, given with both "%" characters
// ("%TEMP%", case-insensitive). An unknown reference comes back unchanged, a
// reference of 260 characters or more empty.
std::string ExpandPathMacro(const std::string& reference);

// Code-page conversion through UTF-16; empty when a step fails. Characters
// that the ANSI code page lacks become its default character.
std::string Utf8ToAnsi(const std::string& utf8);
std::string AnsiToUtf8(const std::string& ansi);
