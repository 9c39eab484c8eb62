#include "controller/unpack_folder.h"

#include <aclapi.h>
#include <ntsecapi.h>
#include <sddl.h>

#include <cstdio>
#include <vector>

#include "base/handles.h"
#include "base/tracelog.h"
#include "session/session.h"

BOOLEAN(APIENTRY* g_unpackNameRandom)(PVOID, ULONG) = RtlGenRandom;
BOOL(WINAPI* g_createUnpackDirectory)(LPCSTR, LPSECURITY_ATTRIBUTES) = CreateDirectoryA;

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "hotfix-" and 16 hex digits: a name this module gives.
bool IsUnpackFolderName(const char* name) {
  const std::string text = name;
  const size_t stem = sizeof(kUnpackFolderStem) - 1;
  if (text.size() != kUnpackFolderNameChars || text.compare(0, stem, kUnpackFolderStem) != 0)
    return false;
  for (size_t i = stem; i < text.size(); ++i)
    if (!IsHexDigit(text[i])) return false;
  return true;
}

// Whether the folder's owner is SYSTEM, the Administrators or the user this
// process runs as: a folder that a standard user made under the temporary
// folder, whatever its name, is not ours to clear out.
bool IsOwnedByUs(const std::string& path) {
  PSID owner = nullptr;
  unique_hlocal descriptor;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, descriptor.put()) != ERROR_SUCCESS ||
      owner == nullptr) {
    return false;
  }
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    DWORD size = sizeof sid;
    if (CreateWellKnownSid(type, nullptr, sid, &size) && EqualSid(owner, sid)) return true;
  }
  unique_handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
    return false;
  return EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != 0;
}

bool DrawUnpackFolderName(std::string& name) {
  unsigned char random[8] = {};
  if (!g_unpackNameRandom(random, sizeof random)) return false;
  char hex[2 * sizeof random + 1] = {};
  for (size_t i = 0; i < sizeof random; ++i)
    std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
  name = std::string(kUnpackFolderStem) + hex;
  return true;
}

// Removes one entry found in a folder being removed. A reparse point goes
// as it is: RemoveDirectoryA of a junction or directory link removes the link.
bool RemoveEntry(const std::string& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    // A link the file system keeps as a file (a symbolic link of another
    // system, as Wine shows one) goes with DeleteFileA; neither call follows it.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
      return RemoveDirectoryA(path.c_str()) || DeleteFileA(path.c_str());
    return RemoveUnpackFolder(path);
  }
  return DeleteFileA(path.c_str()) != 0;
}

}  // namespace

bool CreateUnpackFolder(const std::string& tempFolder, std::string& folder) {
  unique_hlocal descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kUnpackFolderSecurity, SDDL_REVISION_1,
                                                            descriptor.put(), nullptr)) {
    LogMessage("cannot build access list of unpack folder: %lu", GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof security;
  security.lpSecurityDescriptor = descriptor.get();
  security.bInheritHandle = FALSE;
  for (int attempt = 0; attempt < kUnpackFolderAttempts; ++attempt) {
    std::string name;
    if (!DrawUnpackFolderName(name)) {
      LogMessage("cannot draw a name for the unpack folder: %lu", GetLastError());
      return false;
    }
    const std::string path = tempFolder + "\\" + name;
    if (g_createUnpackDirectory(path.c_str(), &security)) {
      folder = path;
      return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
      LogMessage("cannot create unpack folder %s: %lu", path.c_str(), error);
      return false;
    }
    // Somebody made it first: whatever it holds is not ours to install.
    LogMessage("unpack folder %s exists already, not used", path.c_str());
  }
  LogMessage("cannot create an unpack folder of a new name in %s", tempFolder.c_str());
  return false;
}

bool RemoveUnpackFolder(const std::string& folder) {
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // Not a folder of ours any more: the link itself goes, its target stays.
    if (RemoveEntry(folder, attributes)) return true;
    LogMessage("cannot remove %s: %lu", folder.c_str(), GetLastError());
    return false;
  }
  bool removed = true;
  WIN32_FIND_DATAA found{};
  unique_hfind find(FindFirstFileA((folder + "\\*").c_str(), &found));
  if (find) {
    do {
      const std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "\\" + name;
      if (!RemoveEntry(path, found.dwFileAttributes)) {
        LogMessage("cannot remove %s: %lu", path.c_str(), GetLastError());
        removed = false;
      }
    } while (FindNextFileA(find.get(), &found));
  }
  find.reset();
  if (!RemoveDirectoryA(folder.c_str())) {
    LogMessage("cannot remove unpack folder %s: %lu", folder.c_str(), GetLastError());
    return false;
  }
  return removed;
}

OwnedUnpackFolder::~OwnedUnpackFolder() {
  if (!path_.empty() && !keep_) RemoveUnpackFolder(path_);
}

bool OwnedUnpackFolder::Create(const std::string& tempFolder) {
  return CreateUnpackFolder(tempFolder, path_);
}

void OwnedUnpackFolder::KeepForReboot() {
  if (path_.empty()) return;
  keep_ = true;
  LogMessage("unpack folder %s stays until the reboot", path_.c_str());
}

void RemoveUnpackFoldersLeftBehind(const Session& session, const std::string& tempFolder) {
  if (session.HasItem(RebootRequest) || session.HasItem(PostponedRebootRequest)) return;
  std::vector<std::string> leftovers;
  WIN32_FIND_DATAA found{};
  unique_hfind find(FindFirstFileA((tempFolder + kUnpackFolderStem + "*").c_str(), &found));
  if (!find) return;
  do {
    if (IsUnpackFolderName(found.cFileName)) leftovers.push_back(found.cFileName);
  } while (FindNextFileA(find.get(), &found));
  find.reset();
  for (const std::string& name : leftovers) {
    const std::string path = tempFolder + "\\" + name;
    if (!IsOwnedByUs(path)) {
      LogMessage("not removing %s: it is not an unpack folder of ours", path.c_str());
      continue;
    }
    LogMessage("removing unpack folder left behind: %s", path.c_str());
    RemoveUnpackFolder(path);
  }
}

void RemoveUnpackFoldersLeftBehind(const Session& session) {
  char temp[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathA(sizeof temp, temp);
  if (length == 0 || length >= sizeof temp) return;
  RemoveUnpackFoldersLeftBehind(session, std::string(temp, length));
}
