// The hotfix archive of the launcher stand-in: a small text file that says
// what the installation of the hotfix does.
//
//   KITRUN-ARCHIVE 1
//   id=<hotfix id recorded as installed>
//   oid=<product OID whose installed-hotfix table gets the id>
//   result=<install exit code: 0, 15 or a failure>      (default 0)
//   delay=<milliseconds the installation takes>          (default 0)
//   unpack=<unpack exit code>                            (default 0)
//   record=<1: record the id, 0: do not>  (default: 1 for result 0 and 15)
//   crash=<1: the installation dies of an access violation> (default 0)
//
// An answers file (KITRUN_ANSWERS) overrides these keys per hotfix, one line
// per hotfix id: `<id> <key>=<value> ...`; blank lines and lines starting with
// `#` are ignored. It lets one packed archive answer differently on each
// rehearsed machine.
#pragma once
#include <string>

struct KitArchive {
  std::string id;
  std::string oid;
  unsigned long result = 0;
  unsigned long delayMs = 0;
  unsigned long unpackResult = 0;
  bool record = true;
  bool crash = false;
};

constexpr const char* kKitArchiveHeader = "KITRUN-ARCHIVE 1";
// Name of the unpacked package inside the unpack folder.
constexpr const char* kKitPackageName = "package.kit";

// Parses the archive text; false (with a reason) when it is not an archive.
bool ParseKitArchive(const std::string& text, KitArchive& archive, std::string& error);
// Applies the answers file's line for archive.id, if there is one; false
// (with the line number in the reason) when the file cannot be read as such.
bool ApplyKitAnswers(const std::string& text, KitArchive& archive, std::string& error);
// Builds the text of an archive (used by tests and the demo to make archives).
std::string FormatKitArchive(const KitArchive& archive);
