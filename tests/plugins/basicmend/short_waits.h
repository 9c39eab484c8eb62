// Shorter waits for basicmend's service stop and start, for tests that call
// its code linked in: put in place for the object's life, then the product's
// waits again.
#pragma once
#include "plugins/basicmend/services.h"

namespace bmtest {

class ShortWaits {
 public:
  ShortWaits(DWORD stopPollMs, DWORD startWaitMs) { basicmend::g_serviceWaits = {stopPollMs, startWaitMs}; }
  ~ShortWaits() { basicmend::RestoreServiceWaits(); }
  ShortWaits(const ShortWaits&) = delete;
  ShortWaits& operator=(const ShortWaits&) = delete;
};

}  // namespace bmtest
