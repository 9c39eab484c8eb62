// Test fixtures for basicmend: services running testservice.exe, the plug-in
// loaded for direct calls, a private temporary folder and log-file reading.
#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "paths.h"

namespace bmtest {

// One line that testservice.exe appends to its mark file.
struct Mark {
  std::string event;  // "start", "running", "stop", "stopped"
  uint64_t time;      // FILETIME, 100 ns units
};

// A service registered for one test under a name of its own, removed (stopped
// first, its process ended when it does not stop) when the object goes.
class TestService {
 public:
  // `tag` makes the name unique within the test; `options` are testservice.exe's.
  explicit TestService(const std::string& tag, const std::string& options = "");
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  bool Registered() const { return registered_; }
  const std::string& Name() const { return name_; }
  // Starts the service and waits until it runs.
  bool Start(DWORD waitMs = 10000);
  // Stops the service, as someone other than the plug-in would, and waits
  // until it has stopped.
  bool Stop(DWORD waitMs = 10000);
  // Current state; 0 when it cannot be queried.
  DWORD State() const;
  bool WaitForState(DWORD state, DWORD waitMs) const;
  // Registers new options for the next start.
  bool Reconfigure(const std::string& options);
  // Sets the start type to disabled: a start fails with ERROR_SERVICE_DISABLED.
  bool Disable();
  // Deletes the registration now.
  bool Remove();
  // Events the service has marked so far, and only those named `event`.
  std::vector<Mark> Marks() const;
  std::vector<Mark> Marks(const std::string& event) const;

 private:
  std::string CommandLine(const std::string& options) const;
  std::unique_ptr<testsupport::ScratchDir> dir_;
  std::string name_;
  std::string markFile_;
  bool registered_ = false;
};

// Points TMP and TEMP of this process (and the programs it starts) at a new
// empty folder, so that the service log of a test is its own.
class PrivateTempFolder {
 public:
  PrivateTempFolder();
  ~PrivateTempFolder();
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  const std::string& Path() const { return dir_.Path(); }
  std::string ServiceLogPath() const { return dir_.File("basicmend.log"); }

 private:
  testsupport::ScratchDir dir_;
  std::string oldTmp_, oldTemp_;
  bool hadTmp_ = false, hadTemp_ = false;
};

// basicmend.dll loaded beside the test; unloaded (so its process-wide state
// goes) when the object goes.
class Plugin {
 public:
  using InitializeFn = int(WINAPI*)(const char*, const char*, char*, int);
  using PreUpdateFn = int(WINAPI*)(const char*, const char*);
  using PostUpdateFn = int(WINAPI*)(const char*, const char*, int*);
  using GetLastErrorFn = char*(WINAPI*)(char*, int);

  explicit Plugin(const std::string& dll = "basicmend.dll");
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  bool Loaded() const;
  FARPROC Export(const char* name) const;

  InitializeFn Initialize = nullptr;
  PreUpdateFn PreUpdate = nullptr;
  PostUpdateFn PostUpdate = nullptr;
  GetLastErrorFn GetLastErrorText = nullptr;

 private:
  HMODULE module_ = nullptr;
};

// The lines of a log file, split at CR LF. False when the file cannot be read
// or holds a line end other than CR LF, or a last line without one.
bool ReadCrLfLines(const std::string& path, std::vector<std::string>* lines);

// A service-log line without its leading "yyyy-mm-dd hh:mm:ss.mmm " stamp;
// false when the stamp is missing or malformed. `ms` receives the stamp's
// milliseconds since midnight.
bool SplitStamp(const std::string& line, std::string* text, long* ms = nullptr);

// The stamp-free service-log lines of one file, each checked for its stamp.
std::vector<std::string> ServiceLogTexts(const std::string& path, std::vector<long>* stampMs = nullptr);

// An INI file written into `dir`.
std::string WriteIni(const testsupport::ScratchDir& dir, const std::string& content,
                     const std::string& name = "plugin.ini");

}  // namespace bmtest
