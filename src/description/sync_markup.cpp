#include "description/sync_markup.h"

#include <sddl.h>

#include "base/system_text.h"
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

}  // namespace

std::string CSyncMarkupSTL::LockMutexName(const std::string& path) {
  const std::string full = FullPath(path);
  std::string name = kLockMutexPrefix;
  name.reserve(name.size() + full.size());
  for (size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    if (IsDBCSLeadByte(static_cast<BYTE>(c)) && i + 1 < full.size()) {
      // A double-byte character stays as it is, its second byte included.
      name += c;
      name += full[++i];
      continue;
    }
    name += c == '\\' ? '/' : LowerAscii(c);
  }
  return name;
}

unique_handle CSyncMarkupSTL::CreateLockMutex(const std::string& path) {
  std::string name = LockMutexName(path);
  if (name.size() > MAX_PATH) return unique_handle();
  LocalMemory security;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kLockMutexSecurity, SDDL_REVISION_1,
                                                            &security.descriptor, nullptr))
    return unique_handle();
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = security.descriptor;
  attributes.bInheritHandle = FALSE;
  // CreateMutexA asks for every right; a mutex that another account made
  // grants only waiting and releasing, which is all that is needed.
  HANDLE mutex = CreateMutexA(&attributes, FALSE, name.c_str());
  if (!mutex && GetLastError() == ERROR_ACCESS_DENIED)
    mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
  return unique_handle(mutex);
}

bool CSyncMarkupSTL::AcquireMutex(HANDLE mutex) {
  if (!mutex) return false;
  DWORD result = WaitForSingleObject(mutex, INFINITE);
  if (result == WAIT_OBJECT_0) return true;
  // A holder ended without releasing: the wait fails, but the system has made
  // this thread the owner, which is given back so that others can go on.
  if (result == WAIT_ABANDONED) ReleaseMutex(mutex);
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
  // The same file again keeps its lock; another file gets its own.
  const bool sameFile = bound_ && CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, fileName_.c_str(), -1,
                                                 path.c_str(), -1) == CSTR_EQUAL;
  if (!sameFile) {
    Close();
    fileName_ = path;
    bound_ = true;
    mutex_ = CreateLockMutex(fileName_);
  }
  if (!mutex_ || !AcquireMutex(mutex_.get())) {
    Close();
    return false;
  }
  bool loaded = LoadFile(fileName_);
  ReleaseMutex(mutex_.get());
  if (!loaded) Close();
  return loaded;
}

bool CSyncMarkupSTL::Lock(bool reload) {
  if (!mutex_) return false;
  if (!AcquireMutex(mutex_.get())) return false;
  if (reload && !LoadFile(fileName_)) {
    ReleaseMutex(mutex_.get());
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

FileLock::FileLock(const std::string& path) : mutex_(CSyncMarkupSTL::CreateLockMutex(path)) {
  held_ = mutex_ && CSyncMarkupSTL::AcquireMutex(mutex_.get());
}

FileLock::~FileLock() {
  if (held_) ReleaseMutex(mutex_.get());
}
