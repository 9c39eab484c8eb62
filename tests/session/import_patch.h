// Replaces one imported function of this program's own image for the life of
// an object, so that a test can make a system call fail at a chosen moment
// (as a process killed there would leave things) without any hook in the
// product: the product's code is linked into the program and calls through
// its import table.
#pragma once
#include <windows.h>


namespace sessiontest {

class ImportPatch {
 public:
  // `dll` as named in the import table (any letter case), `function` by name.
  ImportPatch(const char* dll, const char* function, void* replacement);
  ~ImportPatch();
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;
  // The import was found and replaced.
  bool Active() const { return slot_ != nullptr; }
  // The function the slot held before.
  void* Original() const { return original_; }

 private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

// The registry as a process that dies at its k-th change leaves it: from the
// k-th RegSetValueExA or RegDeleteValueA on (counting from 0), every change
// fails with ERROR_ACCESS_DENIED and is not made. Changes() counts the
// attempted ones.
class StoreCut {
 public:
  explicit StoreCut(int cutAt);
  ~StoreCut();
  StoreCut(const StoreCut&) = delete;
  StoreCut& operator=(const StoreCut&) = delete;
  bool Active() const { return set_.Active() && delete_.Active(); }
  int Changes() const;
  // The cut was reached (some change was refused).
  bool Reached() const { return Changes() > cutAt_; }

 private:
  int cutAt_;
  ImportPatch set_;
  ImportPatch delete_;
};

}  // namespace sessiontest
