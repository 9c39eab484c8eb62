#include "archive.h"

#include <cstdlib>

namespace {

std::string TrimBlank(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool ParseNumber(const std::string& text, unsigned long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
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
    std::string key = TrimBlank(line.substr(0, eq));
    std::string value = TrimBlank(line.substr(eq + 1));
    unsigned long number = 0;
    if (key == "id") {
      archive.id = value;
    } else if (key == "oid") {
      archive.oid = value;
    } else if (key == "result" || key == "delay" || key == "unpack" || key == "record") {
      if (!ParseNumber(value, number)) {
        error = "bad number for " + key + ": " + value;
        return false;
      }
      if (key == "result") archive.result = number;
      if (key == "delay") archive.delayMs = number;
      if (key == "unpack") archive.unpackResult = number;
      if (key == "record") {
        archive.record = number != 0;
        recordGiven = true;
      }
    } else {
      error = "unknown key: " + key;
      return false;
    }
  }
  if (first) {
    error = "not a kitrun archive";
    return false;
  }
  if (!recordGiven) archive.record = archive.result == 0 || archive.result == 15;
  return true;
}

std::string FormatKitArchive(const KitArchive& a) {
  std::string text = std::string(kKitArchiveHeader) + "\r\n";
  text += "id=" + a.id + "\r\n";
  text += "oid=" + a.oid + "\r\n";
  text += "result=" + std::to_string(a.result) + "\r\n";
  text += "delay=" + std::to_string(a.delayMs) + "\r\n";
  text += "unpack=" + std::to_string(a.unpackResult) + "\r\n";
  text += "record=" + std::string(a.record ? "1" : "0") + "\r\n";
  return text;
}
