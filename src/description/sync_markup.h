// An XML document bound to one file and to that file's lock mutex, through
// which every process of the machine serialises its accesses to the file.
//
// The mutex is named "Global\CSyncMarkupSTL::LockMutex" followed by what
// tells the file's place whatever the spelling of its path: the identity of
// its folder (volume serial number and file index, which saves by rename
// inside it do not change) and its long file name, lower-cased. So letter
// case, slashes, relative paths, 8.3 short names, the "\\?\" form, another
// drive or a link to the same folder all share one lock. Any account may wait
// on it and release it. It is re-entrant for the holding thread: every
// acquisition is released once.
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
  // the caller holds the mutex and must call Unlock once. A failure is
  // written to the trace log with its reason.
  bool Lock(bool reload);
  // Releases one acquisition made by Lock.
  void Unlock();
  // Saves the document to its file, taking and releasing the mutex itself.
  bool SaveLocked();

  bool IsBound() const { return bound_; }
  const std::string& FileName() const { return fileName_; }

  // "Global\CSyncMarkupSTL::LockMutex" + the folder's identity (24 hex
  // digits: volume serial number, file index high and low) + "/" + the long
  // file name (a short one resolved when the file exists) with A to Z
  // lower-cased, a double-byte character of the code page kept whole; a
  // name that would not fit in MAX_PATH has the file name's hash ("#" and 16
  // hex digits) instead. Where the folder cannot be opened: the prefix + the
  // full path (GetFullPathNameA), folded in the same way and with "/" for "\".
  static std::string LockMutexName(const std::string& path);
  // Creates (or opens) the lock mutex of a path, not owned, not inheritable.
  // Null, with the reason in `failure`, when the path's own spelling, folded
  // after the prefix, is longer than MAX_PATH, or the mutex cannot be made.
  static unique_handle CreateLockMutex(const std::string& path, std::string* failure = nullptr);
  // Waits without time-out. True only when the wait ended with the mutex
  // signalled. An abandoned mutex fails the wait; the ownership that the
  // system hands over with it is given back at once. The reason of a failed
  // wait goes to `failure`.
  static bool AcquireMutex(HANDLE mutex, std::string* failure = nullptr);
  // Why the last Open failed (its lock, or LoadFailure); empty after one that succeeded.
  const std::string& Failure() const { return failure_; }

 private:
  std::string fileName_;
  std::string failure_;
  bool bound_ = false;
  unique_handle mutex_;
};

// Holds the lock mutex of one file for the life of the object, over several
// operations that lock it again inside (the mutex is re-entrant). A lock
// that cannot be had is written to the trace log with its reason.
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
