// The notification of the agent's policy manager after a firewall update: one
// policy-set request for a fixed variable, without a value.
#include "agent_api.h"
#include "delay_load.h"
#include "policy_request.h"
#include "wallmend.h"

namespace wallmend {
namespace {

bool Notify() {
  if (!KavoSucceeded(KAVOInitialize(256, 0))) return false;
  bool accepted = false;
  HANDLE moduleOid = nullptr;
  if (PlxCreatePolicyOID(kFirewallModuleOid, &moduleOid) == 0) {
    HANDLE module = nullptr;
    if (KavoSucceeded(KAVORegisterModule(&module, moduleOid))) {
      HANDLE variable = nullptr;
      if (PlxCreatePolicyVar(&variable) == 0) {
        if (PlxSetOID(variable, kFirewallNotifyOid) == 0) accepted = PolicySet(module, variable) == kPolicyOk;
        PlxClose(variable);
      }
      KAVOUnregisterModule(module);
    }
    PlxClose(moduleOid);
  }
  KAVOUninitialize();
  return accepted;
}

}  // namespace

bool NotifyFirewallPolicy() {
  // The policy library is bound before the messaging library.
  if (GuardedLibraryCall([] { PlxInitLibrary(); }, nullptr) != kGuardedCallOk) return false;
  if (GuardedLibraryCall([] { KAVODelayLoadInitialize(); }, nullptr) != kGuardedCallOk) return false;
  PolicyApiInitialize(nullptr);
  // Both libraries are bound; a function missing from one of them still only
  // costs the notification.
  bool accepted = false;
  if (GuardedLibraryCall([&] { accepted = Notify(); }, nullptr) != kGuardedCallOk) return false;
  return accepted;
}

}  // namespace wallmend
