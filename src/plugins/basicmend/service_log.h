// The service log: "basicmend.log" in the temporary folder, one per service
// stop, every line stamped with the local time.
#pragma once
#include <cstdio>
#include <string>

namespace basicmend {

// "%04d-%02d-%02d %02d:%02d:%02d.%03d" of the local time.
std::string LocalTimestamp();

class ServiceLog {
 public:
  ServiceLog() = default;
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;
  // Closes the log, with its closing line, if it is still open.
  virtual ~ServiceLog();

  // Opens the file for appending and writes the opening line. False when the
  // file cannot be opened; the other operations then do nothing.
  bool Open();
  // One message: the timestamp, a blank, then the formatted text; flushed.
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the closing line and closes the file.
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

  // GetTempPathA() + "basicmend.log"; empty when the temporary folder is unknown.
  static std::string Path();

 private:
  FILE* file_ = nullptr;
};

}  // namespace basicmend
