// The folder a hotfix archive is unpacked into and installed from: made
// afresh for each installation under the temporary folder, with a name
// nobody can take first and an access list that lets in SYSTEM and the
// Administrators only; removed after the install run without following the
// links or junctions inside it.
#pragma once
#include <windows.h>

#include <string>

class Session;

// The name of an unpack folder: "hotfix-" and 16 hex digits, put after the
// temporary folder and its own backslash ("C:\WINDOWS\TEMP\\hotfix-...").
inline constexpr char kUnpackFolderStem[] = "hotfix-";
inline constexpr size_t kUnpackFolderNameChars = sizeof(kUnpackFolderStem) - 1 + 16;

// Where the random part of the name comes from (RtlGenRandom); a slot, so
// that tests can know the names beforehand.
extern BOOLEAN(APIENTRY* g_unpackNameRandom)(PVOID buffer, ULONG bytes);
// How the folder is created (CreateDirectoryA); a slot, so that tests can
// read the security descriptor it is given.
extern BOOL(WINAPI* g_createUnpackDirectory)(LPCSTR path, LPSECURITY_ATTRIBUTES security);

// How many fresh names are tried before the folder counts as not creatable.
inline constexpr int kUnpackFolderAttempts = 8;

// The access list of an unpack folder, as the security descriptor language
// writes it: protected (nothing inherited from the temporary folder), full
// access for SYSTEM and the Administrators, handed on to everything inside.
inline constexpr char kUnpackFolderSecurity[] = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Creates a new unpack folder in `tempFolder` (as GetTempPathA gives it, with
// its trailing backslash) and returns its path; a name that exists already
// is never used, another one is drawn. False when none could be created; the
// reason is in the trace log.
bool CreateUnpackFolder(const std::string& tempFolder, std::string& folder);

// Removes a folder and everything in it. A link or junction (a reparse
// point) is removed itself, never entered, so nothing outside the folder is
// touched; read-only files are deleted too. False when something stays; the
// trace log names it.
bool RemoveUnpackFolder(const std::string& folder);

// The unpack folder of one installation: removed when the owner ends, unless
// it is to be kept for a reboot.
class OwnedUnpackFolder {
 public:
  OwnedUnpackFolder() = default;
  ~OwnedUnpackFolder();
  OwnedUnpackFolder(const OwnedUnpackFolder&) = delete;
  OwnedUnpackFolder& operator=(const OwnedUnpackFolder&) = delete;

  // CreateUnpackFolder into this owner.
  bool Create(const std::string& tempFolder);
  const std::string& Path() const { return path_; }
  // The folder stays: the installer asked for a reboot, and files of the
  // package may wait for it.
  void KeepForReboot();

 private:
  std::string path_;
  bool keep_ = false;
};

// Removes the unpack folders that earlier steps left in `tempFolder` (a step
// that was killed, or one whose installer asked for a reboot). Does nothing
// while the session records a reboot request: the package's files may wait
// for that reboot.
void RemoveUnpackFoldersLeftBehind(const Session& session, const std::string& tempFolder);
// The same in the temporary folder that GetTempPathA gives.
void RemoveUnpackFoldersLeftBehind(const Session& session);
