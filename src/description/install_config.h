// One opened multi-fix description: values read and written by element path,
// each access under the file's lock and on a fresh reload of the file.
// Values are UTF-8 in the file and ANSI code page for the callers; values
// read are expanded: "%NAME%" names a variable under /setup/config/variables
// or one of the built-in path macros, and "%%" stands for one "%".
#pragma once
#include "description/sync_markup.h"

#include <string>
#include <unordered_map>
#include <vector>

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
  // Length that the expansion of one value may reach, at most (a value that
  // is longer itself may keep its own length): a longer one fails its read.
  static constexpr size_t kMaxExpandedLength = 1024 * 1024;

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
  // The value as GetValue gives it; false, with an empty value, when the read
  // fails: the lock or the reload fails, or the expansion grows too long.
  bool ReadValue(const std::string& path, bool lock, std::string& value);
  // The values of the child elements `fields` of the element at `base`, each
  // as ReadValue gives it, from the document as loaded (no lock, no reload);
  // the element is looked up once. False, all values empty, when one cannot
  // be read.
  bool ReadFields(const std::string& base, const std::vector<const char*>& fields,
                  std::vector<std::string>& values);
  // The child elements of the element at `parent` by name, for ReadFieldsOf.
  using ChildIndex = std::unordered_map<std::string, pugi::xml_node>;
  ChildIndex IndexChildren(const std::string& parent);
  // ReadFields of parent + "/" + name, the element taken from the index of
  // `parent`'s children instead of a walk through them.
  bool ReadFieldsOf(const ChildIndex& index, const std::string& parent, const std::string& name,
                    const std::vector<const char*>& fields, std::vector<std::string>& values);
  // How SetValue stores a "%" of the value: doubled, so that it reads back
  // as written; or as given, so that its references are expanded when read.
  enum class Percent { Doubled, AsGiven };
  // Writes the value ("%" doubled unless told otherwise) as the text of the
  // element at the path (pieces separated by "/", "\" or "."), creating
  // missing elements, and saves the file. False when closed, on a failed lock
  // or reload, a path without pieces, an element that cannot be added, an
  // element with child elements, or a failed save.
  bool SetValue(const std::string& value, const std::string& path, Percent percent = Percent::Doubled);

  // Expansion of one value (ANSI code page) against the loaded document;
  // empty when it would grow beyond the bound.
  std::string ExpandValue(const std::string& text);
  // GetValue of "/setup/config/variables/" + name.
  std::string GetVariable(const std::string& name, bool lock);

  // Why a save of the loaded document would be refused; empty when it would not.
  std::string SaveRefusal() const { return doc_.SaveRefusal(); }

  bool IsClosed() const { return closed_; }
  const std::string& FileName() const { return fileName_; }

 private:
  // What one value's expansion may still do.
  struct Expansion {
    int budget = kMaxExpansions;  // variable references that may still be replaced
    size_t limit = kMaxExpandedLength;
  };
  // The value at the path in the loaded document, converted and expanded;
  // false when the expansion would grow beyond the limit.
  bool ExpandAt(const std::string& path, int depth, Expansion& expansion, std::string& out);
  // `raw`, the text of the element at the path (followed by "/" and the
  // field, when there is one) as read from the file (UTF-8), into `value`,
  // converted and expanded; false, with a trace line, when the expansion
  // would grow beyond its bound. A plain ASCII text without "%" is its own
  // value and is moved there.
  bool ExpandRead(const std::string& path, const char* field, std::string&& raw, std::string& value);
  // ExpandRead of each field's raw text into its value; false at the first
  // that fails.
  bool ExpandFields(const std::string& base, const std::vector<const char*>& fields, std::vector<std::string>& raw,
                    std::vector<std::string>& values);
  bool ExpandValueAt(const std::string& text, int depth, Expansion& expansion, std::string& out);
  // ReadFields of `element`, the element at `base` (a null node: none).
  bool ReadFieldsOfElement(const std::string& base, const pugi::xml_node& element,
                           const std::vector<const char*>& fields, std::vector<std::string>& values);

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
