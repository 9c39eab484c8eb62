// A whole multi-fix world for one test: the controller copied into its own
// folder with a description beside it, hotfix archives, a launcher folder
// named in the agent's registry key, the stand-in agent on a pipe of its own
// with a policy store, and the session key saved and restored around it.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "paths.h"
#include "process.h"

namespace runtest {

// The values of one registry key (32-bit view), saved on construction and put
// back on destruction; a key that did not exist is removed again.
class SavedRegistryKey {
 public:
  explicit SavedRegistryKey(const std::string& path);
  ~SavedRegistryKey();
  SavedRegistryKey(const SavedRegistryKey&) = delete;
  SavedRegistryKey& operator=(const SavedRegistryKey&) = delete;
  // Deletes every value of the key (the key stays when it exists).
  void Clear() const;

 private:
  struct Value {
    std::string name;
    DWORD type;
    std::string data;
  };
  std::string path_;
  bool existed_ = false;
  std::vector<Value> values_;
};

// HKLM registry helpers (32-bit view).
bool RegGetDword(const std::string& key, const std::string& name, DWORD& value);
bool RegGetString(const std::string& key, const std::string& name, std::string& value);
bool RegValueExists(const std::string& key, const std::string& name);
bool RegSetRaw(const std::string& key, const std::string& name, DWORD type, const std::string& data);
bool RegSetDword(const std::string& key, const std::string& name, DWORD value);
bool RegDeleteValueOf(const std::string& key, const std::string& name);

constexpr char kAgentVersionOid[] = "1.3.6.1.4.1.7193.11.2.1";
constexpr char kAgentVersion[] = "8.3.120.0";
constexpr char kSessionKey[] = "SOFTWARE\\Varnok\\Zelmar\\HotFix";
constexpr char kAgentKey[] = "SOFTWARE\\Varnok\\Zelmar\\Management Agent";

// The lines that patchwarden appends to its trace file from now on.
class TraceTail {
 public:
  TraceTail();
  // The text written since construction (or since the last Mark()).
  std::string Text() const;
  void Mark();
  static std::string Path();

 private:
  unsigned long long offset_ = 0;
};

// One hotfix of the description and what its archive does.
struct Fix {
  uint32_t index = 0;
  std::string id;
  std::string oid;             // product OID
  std::string verMin, verMax;  // version range ("" unbounded)
  int reboot = 0;              // 1: the reboot cannot be postponed
  KitArchive kit;              // the archive's behaviour (id/oid filled from above)
  std::string filePath;        // "" : an archive is written into the world
  // The entry's Hash: "" an opaque "<1000 + index>"; "sha256" the archive's
  // own "sha256:<hex>" as it is written; anything else as it stands.
  std::string hash;
};

// Product OIDs the tests' descriptions and stores use.
constexpr const char kOidA[] = "1.3.6.1.4.1.7193.30.1";
constexpr const char kOidB[] = "1.3.6.1.4.1.7193.30.2";
constexpr const char kOidC[] = "1.3.6.1.4.1.7193.30.3";

// A hotfix whose archive installs with `result` and records its install when
// the launcher reports one (0, or 15 for a reboot).
inline Fix MakeFix(uint32_t index, const std::string& id, const std::string& oid, DWORD result = 0) {
  Fix f;
  f.index = index;
  f.id = id;
  f.oid = oid;
  f.kit.result = result;
  f.kit.record = result == 0 || result == 15;
  return f;
}

// A product of the policy store: its version and the hotfixes it has.
struct Product {
  std::string oid;
  std::string version;                 // "" : no version variable at all
  std::vector<std::string> installed;  // Id column of the installed-hotfix table
  bool hasTable = true;                // false: no installed-hotfix table at all
};

class RunWorld {
 public:
  // `launcherFolder`: where kitrun.exe is put (default: <scratch>\agent).
  explicit RunWorld(const std::string& tag = "run", const std::string& launcherFolder = "");
  ~RunWorld();
  RunWorld(const RunWorld&) = delete;
  RunWorld& operator=(const RunWorld&) = delete;

  const std::string& Root() const { return scratch_.Path(); }
  const std::string& ControllerFolder() const { return controllerFolder_; }
  const std::string& LauncherFolder() const { return launcherFolder_; }
  std::string Controller() const { return controllerFolder_ + "\\patchwarden.exe"; }
  const std::string& Pipe() const { return pipe_; }

  // Writes hotfix.xml beside the controller (and the archives of the fixes).
  void WriteDescription(const std::vector<Fix>& fixes, const std::string& id = "RUN-1",
                        const std::string& version = "8.3.120");
  // Writes the policy store; call before StartAgent.
  void WriteStore(const std::vector<Product>& products);
  bool StartAgent();
  void StopAgent();
  bool AgentRunning();

  // Runs patchwarden with the mode; the test process is its session handler.
  testsupport::ProcessResult RunMode(const std::string& mode) const;
  // Runs the stand-in update agent with its arguments (it starts patchwarden).
  testsupport::ProcessResult RunKro(const std::string& args, DWORD timeoutMs = 120000) const;
  std::string KroCommand(const std::string& args) const;
  // Asks the agent's policy for a variable (kavoagent /Get), exit code and text.
  testsupport::ProcessResult GetPolicy(const std::string& oid) const;

  // Session values.
  bool Item(int index, DWORD& value) const;
  bool HasItem(int index) const;
  bool ProcessedList(std::string& text) const;
  std::string KitrunLog() const;

 private:
  testsupport::ScratchDir scratch_;
  std::string controllerFolder_;
  std::string launcherFolder_;
  std::string pipe_;
  std::string store_;
  SavedRegistryKey savedSession_;
  SavedRegistryKey savedAgent_;
  std::unique_ptr<testsupport::Child> agent_;
  std::string oldKavoPipe_;
  std::string oldKitrunAgent_;
  std::vector<std::string> unpackFoldersBefore_;
};

bool CopyInto(const std::string& file, const std::string& folder);
std::string EnvVar(const char* name);

}  // namespace runtest
