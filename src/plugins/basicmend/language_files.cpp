/*
 * Overwrites a component's neutral files with their variants for the product language, one
 * numbered INI key after another. The installation folder and the language are read once, before
 * the loop; if either is missing, nothing is copied. A file that fails does not stop the later
 * ones, and the caller gets no result: the outcome of a copy is found only in the log.
 */
#include "plugins/basicmend/language_files.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "base/system_text.h"
#include "plugins/basicmend/ini.h"
#include "plugins/basicmend/install_folder.h"

namespace basicmend {
namespace {

// "corebasicmend.log" in the Windows folder, opened for appending.
class LanguageLog {
 public:
  LanguageLog() {
    const std::string folder =
        SizedText([](char* buffer, DWORD size) { return GetWindowsDirectoryA(buffer, size); });
    if (folder.empty()) return;
    std::string path = folder + "\\corebasicmend.log";
    file_ = fopen(path.c_str(), "a");  // text mode: lines end in CR LF
  }
  ~LanguageLog() {
    if (file_) fclose(file_);
  }
  LanguageLog(const LanguageLog&) = delete;
  LanguageLog& operator=(const LanguageLog&) = delete;
  FILE* file() const { return file_; }

 private:
  FILE* file_ = nullptr;
};

}  // namespace

void CopyLanguageFiles(const char* ini, const char* section) {
  LanguageLog log;  // without a log the copy runs all the same

  std::string folder;
  if (!ReadInstallFolder(ini, section, &folder)) return;
  std::string language = ReadIniString(ini, "PLUGUPD", "ProductLanguage", "", kLanguageChars + 1);
  if (language.empty()) return;

  for (int n = 1; n <= kLanguageFiles; ++n) {
    char key[32];
    snprintf(key, sizeof(key), "LanguageFile%d", n);
    std::string name = ReadIniString(ini, section, key, "", kLanguageFileChars + 1);
    // The first missing or empty number ends the list: with LanguageFile1 and LanguageFile3 set
    // but not LanguageFile2, only the first is copied.
    if (name.empty()) break;

    if (FILE* f = log.file()) {
      if (n == 1) {
        SYSTEMTIME t;
        GetLocalTime(&t);
        fprintf(f, "%s %d-%02d-%02d %02d:%02d:%02d.%03d\n", "Copying language specific files", t.wYear,
                t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
      }
      fprintf(f, "Copying language file #%d: %s\n", n, name.c_str());
      fflush(f);
    }
    // With a folder of 246 characters, a name of 8 and a language of 3 the sum is exactly 260 and
    // passes; one more character skips this file.
    if (name.size() + language.size() + folder.size() + 3 > kMaxLanguagePath) continue;

    std::string target = folder + "\\" + name;
    std::string source = target + "." + language;
    BOOL copied = CopyFileA(source.c_str(), target.c_str(), FALSE);
    // Taken before the logging below, whose own calls could change it; it tells something only
    // when success=0.
    DWORD error = GetLastError();
    if (FILE* f = log.file()) {
      fprintf(f, "File copy %s=>%s: success=%d, errorcode=%d\n", source.c_str(), target.c_str(),
              copied ? 1 : 0, static_cast<int>(error));
      fflush(f);
    }
  }
}

}  // namespace basicmend
