// The policy manager module: get, set, subscribe and unsubscribe over the
// store file, and change notices to the modules that watch a variable.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "bus_server.h"
#include "kavo_value.h"

namespace kavosim {

constexpr const char* kPolicyManagerOid = "1.3.6.1.4.1.7193.11.1.15";
constexpr uint32_t kPolicyGetRequest = 0x24030001;
constexpr uint32_t kPolicySetRequest = 0x24030002;
constexpr uint32_t kPolicySubscribeRequest = 0x24030005;
constexpr uint32_t kPolicyUnsubscribeRequest = 0x24030006;
constexpr uint32_t kPolicyChangedNotice = 0x24030007;
// The stand-in's own request: appends one row to a table in one step.
// Data: packed table OID, u32 cell count, then per cell u32 length and ANSI
// text, converted to the column's type. Answer: 4-byte status.
constexpr uint32_t kPolicyAddRowRequest = 0x2403F001;

// Policy statuses in answers.
constexpr int32_t kPolicyOk = 0;
constexpr int32_t kPolicyBadRequest = -10;
constexpr int32_t kPolicyBadValue = -5;
constexpr int32_t kPolicyNoVariable = -508;
constexpr int32_t kPolicyStoreWriteFailed = -510;

class PolicyManager {
 public:
  PolicyManager(std::string storePath, BusServer* bus);
  bool Load(std::string* error);
  uint32_t Handle(const Sender& sender, uint32_t id, const std::string& data, std::string* response);
  void ModuleGone(const Sender& module);

 private:
  int32_t Get(const std::string& data, std::string* package);
  // Set, AddRow and Commit name the variable in `changed` when its watchers
  // are to be told. They run under writeMu_.
  int32_t Set(const std::string& data, OidParts* changed);
  int32_t AddRow(const std::string& data, OidParts* changed);
  int32_t Commit(size_t index, Value value, OidParts* changed);
  std::vector<Sender> Watchers(const OidParts& changed);
  Variable* Find(const OidParts& oid);
  void Notify(const OidParts& changed, const std::vector<Sender>& subscribers);

  std::string path_;
  BusServer* bus_;
  OidParts self_;
  // Sets and row additions one at a time; the store file is written under
  // writeMu_ only, so that gets (under mu_) go on meanwhile. vars_ changes
  // only under both.
  std::mutex writeMu_;
  std::mutex mu_;
  std::vector<Variable> vars_;
  struct Subscription {
    Sender module;
    OidParts watched;
  };
  std::mutex subsMu_;
  std::vector<Subscription> subs_;
};

}  // namespace kavosim
