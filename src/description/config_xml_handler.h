// The multi-fix description file (config.xml when packing, hotfix.xml beside
// the executable at run time): its hotfix entries, version, id and debug
// level. ConfigXmlHandler is the program's only access to it.
//
//   /setup/hotfix/content      entry element names, separated by ","
//   /setup/hotfix/Version      /setup/hotfix/Id      /setup/hotfix/DebugLevel
//   /setup/HFn/{Index,Id,Hash,OID,VerMin,VerMax,Reboot,FilePath}
//   /setup/config/variables/NAME
#pragma once
#include "description/install_config.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One hotfix entry of the description.
struct HotFixRecord {
  uint32_t Index = 0;
  std::string Id;
  std::string Hash;
  std::string OID;
  std::string VerMin;
  std::string VerMax;
  int32_t Reboot = 0;  // 1: a reboot requested by the installer cannot be postponed
  std::string FilePath;
};

// Entries in ascending Index order, no Index twice (as ReadHotFixList gives them).
using HotFixList = std::vector<HotFixRecord>;

class ConfigXmlHandler {
 public:
  // Whether a path at which nothing exists gives way to hotfix.xml beside the
  // executable (the controller's description), or to no file at all (a
  // description named by the packer: no other file is ever written).
  enum class Fallback { DefaultFile, None };

  // Locates the file (LocateDescription) and opens it; without a file the
  // handler has no document and every operation fails.
  explicit ConfigXmlHandler(const std::string& path, Fallback fallback = Fallback::DefaultFile);
  virtual ~ConfigXmlHandler();
  ConfigXmlHandler(const ConfigXmlHandler&) = delete;
  ConfigXmlHandler& operator=(const ConfigXmlHandler&) = delete;

  // The locked, expanded value (empty for a missing element) and true; false,
  // with an empty value, without a document or when the read fails.
  bool GetValue(const std::string& elementPath, std::string& value);
  // The value as GetValue gives it, from the load that the open made under
  // the lock (no second load): for a handler made for this one read.
  bool GetLoadedValue(const std::string& elementPath, std::string& value);
  // False without a document; else the result of the write.
  bool SetValue(const std::string& elementPath, const std::string& value,
                CInstallConfig::Percent percent = CInstallConfig::Percent::Doubled);
  // The text expanded as a value of this description would be: its
  // variables, else the path macros (the macros alone without a document).
  std::string Expand(const std::string& text);

  bool HasDocument() const { return document_ != nullptr; }
  // The path actually used, empty when none was found.
  const std::string& Path() const { return path_; }

  // The given path without surrounding double quotes when something exists
  // there; else (Fallback::DefaultFile) hotfix.xml beside the executable when
  // it exists; else empty.
  static std::string LocateDescription(const std::string& path, Fallback fallback = Fallback::DefaultFile);
  // hotfix.xml beside the executable, whether it exists or not; empty when
  // the executable's path cannot be told.
  static std::string DefaultDescriptionPath();

  // Whole-file operations; each opens its own handler on the description path
  // (empty: the default file; the fallback as for the constructor).
  // ReadHotFixList reads every entry from the one load that its open makes
  // under the lock; false when the file cannot be opened (5 attempts), a value
  // cannot be read, or an entry is not valid.
  static bool ReadHotFixList(const std::string& descriptionPath, HotFixList& list,
                             Fallback fallback = Fallback::DefaultFile);
  static bool WriteHotFixList(const std::string& descriptionPath, const HotFixList& list);
  // Adds one entry to the description: writes its element ("HF" + Index) and
  // then lists that name after the names listed already. The listed entries
  // are not written again, so their values (references to variables and path
  // macros included) stay as they stand; the new entry's FilePath is stored
  // as given, so that its references are expanded on the machine that
  // installs (the other values are stored literally). False without a document, when the
  // name is listed already (a hand-made entry), or when a write fails; a
  // failed entry write leaves the content list as it was, so the half-written
  // entry is not listed and the listed ones stay listed.
  static bool AppendHotFix(const std::string& descriptionPath, const HotFixRecord& record,
                           Fallback fallback = Fallback::DefaultFile);
  // Why a save could not keep the description as it stands ("it declares
  // entities"); empty when it can, or when there is no description to save.
  static std::string SaveRefusal(const std::string& descriptionPath, Fallback fallback = Fallback::DefaultFile);
  // Version and id, each read as ReadConfigVersion and ReadConfigId read it
  // (empty counts as missing), both from one load of the file.
  struct Identity {
    std::optional<std::string> version;
    std::optional<std::string> id;
  };
  static Identity ReadConfigIdentity(const std::string& descriptionPath);
  static bool ReadConfigVersion(std::string& version, const std::string& descriptionPath);
  static bool ReadConfigId(std::string& id, const std::string& descriptionPath);
  static bool WriteConfigVersion(const std::string& version, const std::string& descriptionPath,
                                 Fallback fallback = Fallback::DefaultFile);
  static bool WriteConfigId(const std::string& id, const std::string& descriptionPath,
                            Fallback fallback = Fallback::DefaultFile);
  static bool WriteDebugLevel(const std::string& descriptionPath, int32_t level,
                              Fallback fallback = Fallback::DefaultFile);

 private:
  std::unique_ptr<CInstallConfig> document_;
  std::string path_;
};
