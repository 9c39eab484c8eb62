/*
 * Turns archive text into a KitArchive and back, and lets a matching answers line override what
 * the archive says. ParseKitArchive runs first, because ApplyKitAnswers looks for the id it filled
 * in. Both hand their key=value pairs to ApplyKey, so numbers and unknown keys are treated alike
 * in the two formats. Whether the id gets recorded depends on the result unless it is stated, so
 * DefaultRecord runs only after a whole text or line has been read.
 */
#include "archive.h"

#include <cstdlib>

namespace {

// Carriage returns count as blanks here, so lines cut at the newline parse the same from CRLF and
// LF text. A string of blanks alone becomes empty.
std::string TrimBlank(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Base 0 lets the prefix choose the base: "1603" is decimal, "0x10" is 16 and "010" is 8. Text
// left over after the number, as in "15ms", makes it fail.
bool ParseNumber(const std::string& text, unsigned long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

// One `key=value` of an archive or an answers line.
bool ApplyKey(const std::string& key, const std::string& value, KitArchive& archive,
              bool& recordGiven, std::string& error) {
  unsigned long number = 0;
  if (key == "id") {
    archive.id = value;
    return true;
  }
  if (key == "oid") {
    archive.oid = value;
    return true;
  }
  // Unknown keys are refused before the number is parsed, so a misspelt key is reported as such
  // and not as a bad number.
  if (key != "result" && key != "delay" && key != "unpack" && key != "record" && key != "crash") {
    error = "unknown key: " + key;
    return false;
  }
  if (!ParseNumber(value, number)) {
    error = "bad number for " + key + ": " + value;
    return false;
  }
  if (key == "result") archive.result = number;
  if (key == "delay") archive.delayMs = number;
  if (key == "unpack") archive.unpackResult = number;
  if (key == "crash") archive.crash = number != 0;
  if (key == "record") {
    archive.record = number != 0;
    recordGiven = true;
  }
  return true;
}

// With result 15 and no record key the id is recorded; with 1603 it is not. A stated record key
// wins whatever the result.
void DefaultRecord(KitArchive& archive, bool recordGiven) {
  if (!recordGiven) archive.record = archive.result == 0 || archive.result == 15;
}

}  // namespace

bool ParseKitArchive(const std::string& text, KitArchive& archive, std::string& error) {
  archive = KitArchive{};
  bool recordGiven = false;
  size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = TrimBlank(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (first) {
      // The header must be the very first line, with no blank or comment line before it; empty
      // text fails here too.
      if (line != kKitArchiveHeader) {
        error = "not a kitrun archive";
        return false;
      }
      first = false;
      continue;
    }
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      error = "bad line: " + line;
      return false;
    }
    if (!ApplyKey(TrimBlank(line.substr(0, eq)), TrimBlank(line.substr(eq + 1)), archive, recordGiven,
                  error))
      return false;
  }
  if (first) {
    error = "not a kitrun archive";
    return false;
  }
  DefaultRecord(archive, recordGiven);
  return true;
}

bool ApplyKitAnswers(const std::string& text, KitArchive& archive, std::string& error) {
  size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = TrimBlank(text.substr(pos, eol - pos));
    pos = eol + 1;
    ++number;
    if (line.empty() || line[0] == '#') continue;
    size_t blank = line.find_first_of(" \t");
    // Without a blank the whole line is the id, which matches but changes nothing. The first
    // matching line ends the search, so later lines for the same id are not read.
    if (line.substr(0, blank) != archive.id) continue;
    // The answers go into a copy, so a bad word further along the line leaves the caller's archive
    // as it was.
    KitArchive answered = archive;
    bool recordGiven = false;
    bool resultGiven = false;
    std::string rest = blank == std::string::npos ? std::string() : TrimBlank(line.substr(blank));
    while (!rest.empty()) {
      size_t end = rest.find_first_of(" \t");
      std::string word = rest.substr(0, end);
      rest = end == std::string::npos ? std::string() : TrimBlank(rest.substr(end));
      size_t eq = word.find('=');
      std::string key = eq == std::string::npos ? word : word.substr(0, eq);
      // An answer may not change id or oid, since the id is what selected this line. Words are
      // split at blanks, so a value cannot contain one.
      if (eq == std::string::npos || key == "id" || key == "oid" ||
          !ApplyKey(key, word.substr(eq + 1), answered, recordGiven, error)) {
        error = "answers line " + std::to_string(number) + ": bad answer: " + word;
        return false;
      }
      resultGiven = resultGiven || key == "result";
    }
    // A new result makes the old record choice stale: "HF1 result=1603" on an archive with result
    // 0 turns recording off, while "HF1 delay=50" keeps it.
    if (resultGiven) DefaultRecord(answered, recordGiven);
    archive = answered;
    return true;
  }
  return true;
}

std::string FormatKitArchive(const KitArchive& a) {
  std::string text = std::string(kKitArchiveHeader) + "\r\n";
  text += "id=" + a.id + "\r\n";
  text += "oid=" + a.oid + "\r\n";
  text += "result=" + std::to_string(a.result) + "\r\n";
  text += "delay=" + std::to_string(a.delayMs) + "\r\n";
  text += "unpack=" + std::to_string(a.unpackResult) + "\r\n";
  // The record value is written out even where it equals the default, so parsing this text gives
  // back the same choice for any result.
  text += "record=" + std::string(a.record ? "1" : "0") + "\r\n";
  if (a.crash) text += "crash=1\r\n";
  return text;
}
