// Fixtures for wallmend's tests: the firewall component's registry record, an
// update folder, the system's driver files, the system-query seam, a stand-in
// agent and guarded buffers.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "guarded_buffer.h"
#include "paths.h"
#include "process.h"

namespace wmtest {

// "SOFTWARE\Varnok\Zelmar\Bastion", emptied for the test and put back as it
// was (or removed with the parents it needed) afterwards.
class FirewallRecord {
 public:
  FirewallRecord();
  ~FirewallRecord();
  FirewallRecord(const FirewallRecord&) = delete;
  FirewallRecord& operator=(const FirewallRecord&) = delete;
  bool Set(const char* name, DWORD type, const std::string& bytes);
  bool SetString(const char* name, const std::string& text) { return Set(name, REG_SZ, text + '\0'); }
  // InstallationDirectory and, unless null, CurrentVersion.
  bool Set(const std::string& directory, const char* version);
  void Remove();

 private:
  struct Value {
    std::string name;
    DWORD type;
    std::string data;
  };
  std::vector<Value> saved_;
  bool existed_ = false, hadProduct_ = false, hadVendor_ = false;
};

// An installation directory with its update folder "wallmend.tmp".
class InstallDir {
 public:
  InstallDir() : dir_("wminst") {}
  const std::string& Path() const { return dir_.Path(); }
  std::string Update(const std::string& relative) const { return dir_.Path() + "\\wallmend.tmp\\" + relative; }
  // Puts a file into the update folder (folders created), its content naming it.
  bool Add(const std::string& relative) const;

 private:
  testsupport::ScratchDir dir_;
};

// Creates every folder of `path` (a folder path).
bool MakeFolders(const std::string& path);
bool Exists(const std::string& path);
std::string Read(const std::string& path);  // "(missing)" when it cannot be read

// File-system redirection off for this thread while the object lives.
class NativeFileSystem {
 public:
  NativeFileSystem();
  ~NativeFileSystem();
  NativeFileSystem(const NativeFileSystem&) = delete;
  NativeFileSystem& operator=(const NativeFileSystem&) = delete;

 private:
  void* old_ = nullptr;
  bool off_ = false;
};

// The driver files wallmend writes into the system folder, in the native
// system32\drivers and in syswow64\drivers: saved and put back.
class SystemDrivers {
 public:
  SystemDrivers();
  ~SystemDrivers();
  SystemDrivers(const SystemDrivers&) = delete;
  SystemDrivers& operator=(const SystemDrivers&) = delete;
  // A file of the native system32\drivers, read with redirection off.
  std::string Native(const std::string& name) const;
  // The same name as a 32-bit program sees it (redirected to syswow64).
  std::string Redirected(const std::string& name) const;
  void RemoveAll() const;

 private:
  struct Saved {
    std::string name;
    bool native, wow;
    std::string nativeBytes, wowBytes;
  };
  std::string windows_;
  std::vector<Saved> saved_;
};

// Sets (or, with null, unsets) an environment variable of this process and
// puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// kavoagent.exe on a pipe of its own over the given store; KAVO_PIPE points the
// agent libraries of this process and its children at it.
class Agent {
 public:
  explicit Agent(const std::string& storeXml);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  bool Started() const { return started_; }
  // Stops the agent and gives what it printed.
  std::string Stop();

 private:
  testsupport::ScratchDir dir_;
  std::string pipe_;
  testsupport::Child child_;
  EnvVar env_;
  bool started_ = false;
  bool stopped_ = false;
  std::string output_;
};

// How many lines of `text` contain `what`.
int CountLines(const std::string& text, const std::string& what);

using testsupport::Guarded;

}  // namespace wmtest
