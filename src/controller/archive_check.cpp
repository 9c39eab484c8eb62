#include "controller/archive_check.h"

#include "base/sha256.h"
#include "base/tracelog.h"

bool CheckArchive(const std::string& archivePath, const std::string& hash, HeldArchive& held) {
  Sha256Digest expected{};
  if (!ParseVerifiedHash(hash, expected)) {
    LogMessage("hash of %s is no sha256 hash, installed unverified", archivePath.c_str());
    return true;
  }
  const std::string expectedText = FormatVerifiedHash(expected);
  unique_hfile file;
  DWORD error = 0;
  if (!OpenSharedForReading(archivePath, file, error)) {
    LogMessage("cannot open hotfix archive %s to verify it: %lu; expected %s, found none",
               archivePath.c_str(), error, expectedText.c_str());
    return false;
  }
  Sha256Digest found{};
  if (!HashOpenFile(file.get(), found, error)) {
    LogMessage("cannot read hotfix archive %s to verify it: %lu; expected %s, found none",
               archivePath.c_str(), error, expectedText.c_str());
    return false;
  }
  const std::string foundText = FormatVerifiedHash(found);
  if (found != expected) {
    LogMessage("hotfix archive %s does not match its hash: expected %s, found %s",
               archivePath.c_str(), expectedText.c_str(), foundText.c_str());
    return false;
  }
  LogMessage("hotfix archive %s verified: %s", archivePath.c_str(), foundText.c_str());
  held.file_ = std::move(file);
  return true;
}
