// Machine-wide state that basicmend's tests set up and restore: a component key
// below the product's registry key, and the language log in the Windows folder.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace bmtest {

// A name for a component key that no other test process uses.
std::string UniqueName(const char* tag);

// HKLM\Software\Varnok\Zelmar\<name>, removed with every parent key it had to create.
class ComponentKey {
 public:
  explicit ComponentKey(const std::string& name);
  ~ComponentKey();
  ComponentKey(const ComponentKey&) = delete;
  ComponentKey& operator=(const ComponentKey&) = delete;
  std::string Path() const;
  const std::string& Name() const { return name_; }
  // "InstallationDirectory" with the given type and bytes.
  bool Set(DWORD type, const std::string& bytes);
  bool SetFolder(const std::string& folder) { return Set(REG_SZ, folder + '\0'); }

 private:
  std::string name_;
  HKEY key_ = nullptr;
  bool hadVendor_ = false, hadProduct_ = false;
};

// The records of the services basicmend stopped and has not started again,
// HKLM\Software\Varnok\Zelmar\basicmend\Stopped services. When the object goes,
// the records of this process's test services go, and the keys that were not
// there before go when they are empty.
class StopRecords {
 public:
  StopRecords();
  ~StopRecords();
  StopRecords(const StopRecords&) = delete;
  StopRecords& operator=(const StopRecords&) = delete;
  // The record of `service`: the INI file and section of the update that
  // stopped it. False when there is none.
  static bool Read(const std::string& service, std::string* origin = nullptr);

 private:
  bool hadVendor_ = false, hadProduct_ = false, hadPlugin_ = false, hadRecords_ = false;
};

// "corebasicmend.log" in the Windows folder: what a test appended to it; the
// file is put back as it was afterwards.
class LanguageLog {
 public:
  LanguageLog();
  ~LanguageLog();
  LanguageLog(const LanguageLog&) = delete;
  LanguageLog& operator=(const LanguageLog&) = delete;
  // Lines appended since the object was made, split at CR LF ("(not CR LF)"
  // when a line ends otherwise).
  std::vector<std::string> Appended() const;

 private:
  std::string path_;
  std::string original_;
  bool existed_ = false;
};

}  // namespace bmtest
