// Lines this process writes to the trace log (patchwarden.log) from the moment
// of construction, and the texts the agent link passes to KavoTrace.
#pragma once
#include <string>
#include <vector>

namespace agentlinktest {

class LogCapture {
 public:
  LogCapture();
  // Message texts (after the TAB) and scope lines of this process since construction.
  std::vector<std::string> Messages() const;
  bool Has(const std::string& text) const;

 private:
  std::string path_;
  unsigned long long start_ = 0;
};

// Collects KavoTrace texts while alive.
class KavoTraceCapture {
 public:
  KavoTraceCapture();
  ~KavoTraceCapture();
  static std::vector<std::string>& Texts();
  bool Has(const std::string& text) const;
};

}  // namespace agentlinktest
