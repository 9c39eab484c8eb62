// The Windows version that Wine reports to the programs of one file name:
// HKCU\Software\Wine\AppDefaults\<program> value "Version" ("winxp" gives 5.1,
// "win2003" 5.2, "win7" 6.1). GetVersionExA of a program started while the
// object lives reports it; the value (and the key, if it was made) goes when
// the object does, and one that was there before is put back.
#pragma once
#include <string>

namespace testsupport {

class WineVersionFor {
 public:
  WineVersionFor(const std::string& program, const std::string& version);
  ~WineVersionFor();
  WineVersionFor(const WineVersionFor&) = delete;
  WineVersionFor& operator=(const WineVersionFor&) = delete;
  bool Set() const { return set_; }

 private:
  std::string key_;
  bool keyExisted_ = false;
  bool hadValue_ = false;
  std::string oldValue_;
  bool set_ = false;
};

}  // namespace testsupport
