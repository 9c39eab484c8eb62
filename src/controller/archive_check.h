// The check of a hotfix archive against the Hash of its entry before the
// launcher reads it. A Hash "sha256:<64 hex digits>" is checked; any other
// Hash is an opaque text and the archive is installed unverified.
#pragma once
#include <string>

#include "base/handles.h"

// An archive that passed its check, held open from the check until the
// unpack run has ended: while it is held, others may read it but nobody can
// write, replace or delete it, so the launcher reads the bytes that were
// hashed. An unverified archive holds nothing.
class HeldArchive {
 public:
  bool Held() const { return file_.is_valid(); }
  void Release() { file_.reset(); }

 private:
  friend bool CheckArchive(const std::string&, const std::string&, HeldArchive&);
  unique_hfile file_;
};

// False when the Hash is a verified one and the archive at `archivePath`
// cannot be opened or read, or its SHA-256 differs; the trace log says which,
// with the archive's path, the expected and the found hash. True for a
// matching archive (then held in `held`) and for an opaque Hash.
bool CheckArchive(const std::string& archivePath, const std::string& hash, HeldArchive& held);
