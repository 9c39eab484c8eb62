// The alert handler module: unpacks each alert record and appends it as one
// line to the alert file; and the VCH module, which keeps the modules
// registered with it.
#pragma once
#include <mutex>
#include <set>
#include <string>

#include "bus_server.h"

namespace kavosim {

constexpr const char* kAlertHandlerOid = "1.3.6.1.4.1.7193.11.1.18";
constexpr const char* kVchOid = "1.3.6.1.4.1.7193.11.1.22";
constexpr uint32_t kAlertRequest = 0x24060000;
constexpr uint32_t kVchRegisterModule = 0x04010100;
constexpr uint32_t kVchUnregisterModule = 0x04010101;

// The line for one packed alert record, without the line end; false when the
// bytes are not a whole record.
bool FormatAlert(const std::string& packed, std::string* line);

class AlertHandler {
 public:
  explicit AlertHandler(std::string path) : path_(std::move(path)) {}
  uint32_t Handle(const OidParts& sender, uint32_t id, const std::string& data, std::string* response);

 private:
  std::string path_;
  std::mutex mu_;
};

class VchModule {
 public:
  uint32_t Handle(const OidParts& sender, uint32_t id, const std::string& data, std::string* response);
  void ModuleGone(const OidParts& module);

 private:
  std::mutex mu_;
  std::set<OidParts> registered_;
};

}  // namespace kavosim
