// Where tests find programs, sources and scratch space.
#pragma once
#include <string>

namespace testsupport {

// Folder of the running test executable (build/bin): programs and DLLs live here.
std::string BinDir();
// BinDir() + "\\" + name
std::string BinPath(const std::string& name);
// The source tree as a Windows path (from PW_SOURCE_DIR), for fixture files.
std::string SourceDir();
// A new empty folder under the temporary folder, removed with its content on destruction.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "pw");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

// Whole-file helpers working on bytes.
bool WriteFileBytes(const std::string& path, const std::string& bytes);
bool ReadFileBytes(const std::string& path, std::string* bytes);
// Removes a folder tree; true when it is gone.
bool RemoveTree(const std::string& path);
// Quotes an argument for a command line when it holds blanks.
std::string Quote(const std::string& arg);

}  // namespace testsupport
