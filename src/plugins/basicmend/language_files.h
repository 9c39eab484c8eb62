// Putting the language-specific variants of the component's files in place.
#pragma once

namespace basicmend {

// Longest "ProductLanguage" read (characters).
inline constexpr unsigned kLanguageChars = 3;
// Longest "LanguageFile%d" name read (characters).
inline constexpr unsigned kLanguageFileChars = 259;
// Language file keys looked up: "LanguageFile1" to "LanguageFile10".
inline constexpr int kLanguageFiles = 10;
// Folder, name and language, with the dot, the backslash and the terminator,
// must fit a path of this many characters.
inline constexpr unsigned kMaxLanguagePath = 260;

// Copies <folder>\<name>.<language> over <folder>\<name> for every
// "LanguageFile%d" of the host's section, "ProductLanguage" of "PLUGUPD" being
// the language, and writes "corebasicmend.log" in the Windows folder.
void CopyLanguageFiles(const char* ini, const char* section);

}  // namespace basicmend
