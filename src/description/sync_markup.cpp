#include "description/sync_markup.h"

#include <sddl.h>

#include "base/system_text.h"
#include "base/tracelog.h"
#include "base/utils.h"

namespace {

const char kLockMutexPrefix[] = "Global\\CSyncMarkupSTL::LockMutex";

// Any account may open the mutex to wait on it and to release it.
const char kLockMutexSecurity[] = "D:(A;;0x00100001;;;WD)";  // SYNCHRONIZE | MUTEX_MODIFY_STATE, Everyone

struct LocalMemory {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~LocalMemory() {
    if (descriptor) LocalFree(descriptor);
  }
};

// The full path of a file (GetFullPathNameA): relative spellings become the
// absolute one. The path as given when it cannot be resolved.
std::string FullPath(const std::string& path) {
  if (path.empty()) return path;
  const auto query = [&](char* buffer, DWORD size) {
    return GetFullPathNameA(path.c_str(), size, buffer, nullptr);
  };
  std::string full;
  if (!GrownText(MAX_PATH + 1, query, full)) return path;
  return full;
}

// A to Z lower-cased and "\" as "/"; a double-byte character of the code
// page stays whole, its second byte included.
std::string Fold(const std::string& text) {
  std::string folded;
  folded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsDBCSLeadByte(static_cast<BYTE>(c)) && i + 1 < text.size()) {
      folded += c;
      folded += text[++i];
      continue;
    }
    folded += c == '\\' ? '/' : LowerAscii(c);
  }
  return folded;
}

// Where the file name of a full path begins: after its last "\" or "/".
size_t FileNameStart(const std::string& full) {
  size_t start = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    if (IsDBCSLeadByte(static_cast<BYTE>(full[i])) && i + 1 < full.size()) {
      ++i;
      continue;
    }
    if (full[i] == '\\' || full[i] == '/') start = i + 1;
  }
  return start;
}

// The file's long name: an 8.3 short name becomes the name the file was
// given (as the folder lists it, which also serves for the "\\?\" form).
// The name as it stands when the file is not there (yet).
std::string LongFileName(const std::string& full) {
  std::string name = full.substr(FileNameStart(full));
  if (name.empty() || name.find_first_of("*?") != std::string::npos) return name;
  WIN32_FIND_DATAA found;
  unique_hfind find(FindFirstFileA(full.c_str(), &found));
  if (find) name = found.cFileName;
  return name;
}

// What tells a folder from every other whatever the spelling of its path
// (short names, "\\?\", another drive or a link to it), and what a save by
// rename inside it does not change: the serial number of its volume and its
// file index, as 24 hex digits. Empty when the folder cannot be opened. A
// file system that gives every folder one index (some network shares) makes
// files of one name in different folders share a lock: they only take turns.
std::string FolderIdentity(const std::string& folder) {
  if (folder.empty()) return std::string();
  unique_hfile handle(CreateFileA(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle || !GetFileInformationByHandle(handle.get(), &info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::string();
  char identity[32];
  snprintf(identity, sizeof identity, "%08lx%08lx%08lx", info.dwVolumeSerialNumber, info.nFileIndexHigh,
           info.nFileIndexLow);
  return identity;
}

// FNV-1a of a text, 64 bits, as 16 hex digits.
std::string NameHash(const std::string& text) {
  unsigned long long hash = 14695981039346656037ull;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char digits[20];
  snprintf(digits, sizeof digits, "%016llx", hash);
  return digits;
}

// The lock name of the path's own spelling: the prefix and the folded full path.
std::string PathLockName(const std::string& full) { return kLockMutexPrefix + Fold(full); }

}  // namespace

std::string CSyncMarkupSTL::LockMutexName(const std::string& path) {
  const std::string full = FullPath(path);
  const size_t nameStart = FileNameStart(full);
  const std::string folder = FolderIdentity(full.substr(0, nameStart));
  if (folder.empty()) return PathLockName(full);
  std::string name = kLockMutexPrefix + folder + "/" + Fold(LongFileName(full));
  // A file name too long for an object name is represented by its hash.
  if (name.size() > MAX_PATH) name = kLockMutexPrefix + folder + "/#" + NameHash(Fold(LongFileName(full)));
  return name;
}

unique_handle CSyncMarkupSTL::CreateLockMutex(const std::string& path, std::string* failure) {
  const auto fail = [&](std::string reason) {
    if (failure) *failure = std::move(reason);
    return unique_handle();
  };
  // A path whose own spelling does not fit in an object name is refused,
  // as when the lock was named after the path.
  const size_t pathNameLength = PathLockName(FullPath(path)).size();
  if (pathNameLength > MAX_PATH)
    return fail("its path is too long for the name of its lock (" + std::to_string(pathNameLength) +
                " characters, at most " + std::to_string(MAX_PATH) + ")");
  std::string name = LockMutexName(path);
  if (name.size() > MAX_PATH) return fail("its path is too long for the name of its lock");
  LocalMemory security;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kLockMutexSecurity, SDDL_REVISION_1,
                                                            &security.descriptor, nullptr))
    return fail("cannot make the access list of its lock: " + SystemErrorText(GetLastError()));
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = security.descriptor;
  attributes.bInheritHandle = FALSE;
  // CreateMutexA asks for every right; a mutex that another account made
  // grants only waiting and releasing, which is all that is needed.
  HANDLE mutex = CreateMutexA(&attributes, FALSE, name.c_str());
  if (!mutex && GetLastError() == ERROR_ACCESS_DENIED)
    mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
  if (!mutex) return fail("cannot create its lock " + name + ": " + SystemErrorText(GetLastError()));
  return unique_handle(mutex);
}

bool CSyncMarkupSTL::AcquireMutex(HANDLE mutex, std::string* failure) {
  if (!mutex) return false;
  DWORD result = WaitForSingleObject(mutex, INFINITE);
  if (result == WAIT_OBJECT_0) return true;
  const DWORD error = GetLastError();
  // A holder ended without releasing: the wait fails, but the system has made
  // this thread the owner, which is given back so that others can go on.
  if (result == WAIT_ABANDONED) ReleaseMutex(mutex);
  if (failure) {
    *failure = result == WAIT_ABANDONED ? "its lock was left by a process that ended holding it"
                                        : "cannot wait for its lock: " + SystemErrorText(error);
  }
  return false;
}

CSyncMarkupSTL::CSyncMarkupSTL() = default;

CSyncMarkupSTL::~CSyncMarkupSTL() { Close(); }

void CSyncMarkupSTL::Close() {
  mutex_.reset();
  fileName_.clear();
  bound_ = false;
  ClearDoc();
}

bool CSyncMarkupSTL::Open(const std::string& path) {
  failure_.clear();
  // The same file again keeps its lock; another file gets its own.
  const bool sameFile = bound_ && CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, fileName_.c_str(), -1,
                                                 path.c_str(), -1) == CSTR_EQUAL;
  if (!sameFile) {
    Close();
    fileName_ = path;
    bound_ = true;
    mutex_ = CreateLockMutex(fileName_, &failure_);
  }
  if (!mutex_ || !AcquireMutex(mutex_.get(), &failure_)) {
    Close();
    return false;
  }
  bool loaded = LoadFile(fileName_);
  ReleaseMutex(mutex_.get());
  if (!loaded) {
    failure_ = LoadFailure();
    Close();
  }
  return loaded;
}

bool CSyncMarkupSTL::Lock(bool reload) {
  if (!mutex_) return false;
  std::string failure;
  if (!AcquireMutex(mutex_.get(), &failure)) {
    LogMessage("cannot lock %s: %s", fileName_.c_str(), failure.c_str());
    return false;
  }
  if (reload && !LoadFile(fileName_)) {
    ReleaseMutex(mutex_.get());
    LogMessage("cannot read %s: %s", fileName_.c_str(), LoadFailure().c_str());
    return false;
  }
  return true;
}

void CSyncMarkupSTL::Unlock() {
  if (mutex_) ReleaseMutex(mutex_.get());
}

bool CSyncMarkupSTL::SaveLocked() {
  if (!bound_ || !mutex_) return false;
  if (!AcquireMutex(mutex_.get())) return false;
  bool saved = SaveFile(fileName_);
  ReleaseMutex(mutex_.get());
  return saved;
}

FileLock::FileLock(const std::string& path) {
  std::string failure;
  mutex_ = CSyncMarkupSTL::CreateLockMutex(path, &failure);
  held_ = mutex_ && CSyncMarkupSTL::AcquireMutex(mutex_.get(), &failure);
  if (!held_) LogMessage("cannot lock %s: %s", path.c_str(), failure.c_str());
}

FileLock::~FileLock() {
  if (held_) ReleaseMutex(mutex_.get());
}
