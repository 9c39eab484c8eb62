// An XML document bound to one file and to that file's lock mutex, through
// which every process of the machine serialises its accesses to the file.
//
// The mutex is named "Global\CSyncMarkupSTL::LockMutex" followed by the full
// path, lower-cased and with "/" for "\", so that spellings of one path that
// differ in letter case, slashes, or relative to the current folder share it. Any account may wait on it
// and release it. It is re-entrant for the holding thread: every acquisition
// is released once.
#pragma once
#include "base/handles.h"
#include "description/markup.h"

#include <string>

class CSyncMarkupSTL : public CMarkupSTL {
 public:
  CSyncMarkupSTL();
  ~CSyncMarkupSTL() override;

  // Binds the document to the file and loads it under the lock. A file that
  // is bound already under the same name (letter case aside) is only reloaded.
  bool Open(const std::string& path);
  // Closes the mutex handle, forgets the file name, empties the document.
  void Close();
  // Acquires the mutex and, when reload is true, reloads the file. True means
  // the caller holds the mutex and must call Unlock once.
  bool Lock(bool reload);
  // Releases one acquisition made by Lock.
  void Unlock();
  // Saves the document to its file, taking and releasing the mutex itself.
  bool SaveLocked();

  bool IsBound() const { return bound_; }
  const std::string& FileName() const { return fileName_; }

  // "Global\CSyncMarkupSTL::LockMutex" + the full path (GetFullPathNameA; an
  // absolute path stays as it is) with A to Z lower-cased and "\" as "/"; a
  // double-byte character of the code page stays whole.
  static std::string LockMutexName(const std::string& path);
  // Creates (or opens) the lock mutex of a path, not owned, not inheritable.
  // Null when the name is longer than MAX_PATH or the mutex cannot be made.
  static unique_handle CreateLockMutex(const std::string& path);
  // Waits without time-out. True only when the wait ended with the mutex
  // signalled. An abandoned mutex fails the wait; the ownership that the
  // system hands over with it is given back at once.
  static bool AcquireMutex(HANDLE mutex);

 private:
  std::string fileName_;
  bool bound_ = false;
  unique_handle mutex_;
};

// Holds the lock mutex of one file for the life of the object, over several
// operations that lock it again inside (the mutex is re-entrant).
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Held() const { return held_; }

 private:
  unique_handle mutex_;
  bool held_ = false;
};
