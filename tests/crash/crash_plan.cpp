#include "crash_plan.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace crash {

namespace {

// Empty parts are kept: "a||" gives "a", "" and "", and an empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

bool ReadAll(const std::string& path, std::string& bytes) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  bytes.clear();
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
  CloseHandle(f);
  return true;
}

}  // namespace

std::string FormatPlan(const Plan& plan) {
  char text[96];
  std::snprintf(text, sizeof text, "%d %d %s %lx", plan.step, plan.hit,
                plan.action == Action::kLock ? "lock" : "kill", plan.exitCode);
  return text;
}

bool ParsePlan(const std::string& text, Plan& plan) {
  char action[16] = {};
  unsigned long code = 0;
  if (std::sscanf(text.c_str(), "%d %d %15s %lx", &plan.step, &plan.hit, action, &code) != 4)
    return false;
  plan.exitCode = code;
  if (std::string(action) == "kill") {
    plan.action = Action::kKill;
  } else if (std::string(action) == "lock") {
    plan.action = Action::kLock;
  } else {
    return false;
  }
  // Both count from 1, so the text of a default plan, "0 0 kill 1", is rejected. On failure the
  // plan may already be partly overwritten.
  return plan.step > 0 && plan.hit > 0;
}

std::string FormatStepRecord(const StepRecord& r) {
  std::string flags = r.stopped ? "stopped" : "-";
  if (r.timedOut) flags += ",timeout";
  char head[64];
  std::snprintf(head, sizeof head, "%d\t", r.step);
  char code[16];
  std::snprintf(code, sizeof code, "%08lx", r.exitCode);
  std::string calls;
  for (const std::string& c : r.calls) calls += (calls.empty() ? "" : "|") + c;
  std::string line = head + r.mode + "\t" + code + "\t" + flags + "\t" + calls;
  if (!r.traceEnd.empty()) line += "\t" + r.traceEnd;
  return line;
}

bool ParseStepRecord(const std::string& line, StepRecord& r) {
  std::vector<std::string> fields = Split(line, '\t');
  if (fields.size() != 5 && fields.size() != 6) return false;
  r.step = std::atoi(fields[0].c_str());
  r.mode = fields[1];
  r.exitCode = std::strtoul(fields[2].c_str(), nullptr, 16);
  r.stopped = fields[3].find("stopped") != std::string::npos;
  r.timedOut = fields[3].find("timeout") != std::string::npos;
  r.calls.clear();
  if (!fields[4].empty()) r.calls = Split(fields[4], '|');
  r.traceEnd = fields.size() == 6 ? fields[5] : "";
  return r.step > 0;
}

std::vector<StepRecord> ReadJournal(const std::string& folder) {
  std::vector<StepRecord> records;
  std::string bytes;
  if (!ReadAll(JournalPath(folder), bytes)) return records;
  std::istringstream lines(bytes);
  std::string line;
  while (std::getline(lines, line)) {
    // Journal lines end in CR LF and getline drops only the LF; a CR left here would stick to the
    // last call.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    StepRecord r;
    if (ParseStepRecord(line, r)) records.push_back(r);
  }
  return records;
}

bool IsTraceWrite(const std::string& call) {
  // The mark stands before the opening quote, so WriteFile(log "x") matches and WriteFile("log x")
  // does not.
  return call.rfind(std::string("WriteFile(") + kTraceMark, 0) == 0;
}

std::string TraceWriteCall(const std::string& line) {
  // As crash_step describes a write: its first 160 bytes, the text after the
  // time, process and thread fields, the first 60 characters of that.
  std::string text = (line + "\r\n").substr(0, 160);
  const size_t thread = text.find(" t:");
  const size_t blank = thread == std::string::npos ? std::string::npos : text.find(' ', thread + 3);
  if (blank != std::string::npos) text = text.substr(blank + 1);
  std::string call = std::string("WriteFile(") + kTraceMark + "\"";
  for (char c : text.substr(0, 60)) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    if (c == '|') c = '/';
    call += c;
  }
  return call + "\")";
}

bool IsLockRelease(const std::string& call) { return call.rfind("ReleaseMutex(", 0) == 0; }

std::string JournalPath(const std::string& folder) { return folder + "\\journal.txt"; }
std::string StepCounterPath(const std::string& folder) { return folder + "\\steps"; }

}  // namespace crash
