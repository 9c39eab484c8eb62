/*
 * Locates the test programs and the source tree, makes scratch folders, and reads, writes and
 * deletes files. BinPath and the fallback of SourceDir both build on the folder of the running
 * executable. A ScratchDir creates its folder on construction and gives it to RemoveTree on
 * destruction. The file helpers report failure by returning false and do not throw, so callers
 * have to look at the result.
 */
#include "paths.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>

namespace testsupport {

std::string BinDir() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\'));
}

std::string BinPath(const std::string& name) { return BinDir() + "\\" + name; }

std::string SourceDir() {
  const char* s = std::getenv("PW_SOURCE_DIR");
  // Unset or empty, the tree is taken to be two levels above the program folder.
  if (!s || !*s) return BinDir() + "\\..\\..";
  std::string p = s;
  // A Unix path is mapped to the Z: drive, where Wine shows the root by default: /home/x becomes
  // Z:\home\x.
  if (!p.empty() && p[0] == '/') {
    for (char& c : p)
      if (c == '/') c = '\\';
    p = "Z:" + p;
  }
  return p;
}

ScratchDir::ScratchDir(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  std::string base = tmp;
  if (!base.empty() && base.back() == '\\') base.pop_back();
  for (;;) {
    path_ = base + "\\" + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(counter++);
    // Creation fails if the folder exists, so success proves it is new; each retry takes the next
    // number.
    if (CreateDirectoryA(path_.c_str(), nullptr)) break;
  }
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // Empty content skips the write; written stays 0 and equals the size, so creating an empty file
  // counts as success.
  BOOL ok = bytes.empty() || WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == bytes.size();
}

bool ReadFileBytes(const std::string& path, std::string* bytes) {
  // Full sharing allows reading a file that another process still has open for writing.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bytes->clear();
  char buffer[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(h, buffer, sizeof(buffer), &got, nullptr)) && got > 0) bytes->append(buffer, got);
  CloseHandle(h);
  return ok;
}

bool RemoveTree(const std::string& path) {
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((path + "\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::string name = fd.cFileName;
      // Following ".." would delete the parent's content.
      if (name == "." || name == "..") continue;
      std::string full = path + "\\" + name;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(full);
      } else {
        // DeleteFile refuses read-only files, so the attribute is cleared first.
        SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(full.c_str());
      }
    } while (FindNextFileA(h, &fd));
    // An open search handle can keep the folder from being removed.
    FindClose(h);
  }
  RemoveDirectoryA(path.c_str());
  // Judged by absence alone: a path that never existed gives true, and a file that could not be
  // deleted keeps its folder and gives false.
  return GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

std::string Quote(const std::string& arg) {
  // An empty argument is quoted too, or it would vanish from the command line.
  if (arg.find_first_of(" \t") == std::string::npos && !arg.empty()) return arg;
  return "\"" + arg + "\"";
}

}  // namespace testsupport
