// The notification of the agent's policy manager after a firewall update: one
// policy-set request for a fixed variable, without a value.
#include "agentlink/core/agent_api.h"
#include "agentlink/core/agent_handles.h"
#include "agentlink/core/delay_load.h"
#include "agentlink/core/policy_request.h"
#include "plugins/wallmend/wallmend.h"

namespace wallmend {
namespace {

// Each owner undoes its step when the call ends, also when a function that
// cannot be bound ends it early: the variable is closed, the module leaves the
// bus, its OID object is closed and the bus is uninitialised, in that order.
bool Notify() {
  if (!KavoSucceeded(KAVOInitialize(256, 0))) return false;
  unique_kavo_initialization bus(true);
  HANDLE created = nullptr;
  if (PlxCreatePolicyOID(kFirewallModuleOid, &created) != 0) return false;
  unique_plx_object moduleOid(created);
  HANDLE registered = nullptr;
  if (!KavoSucceeded(KAVORegisterModule(&registered, moduleOid.get()))) return false;
  unique_kavo_module module(registered);
  HANDLE made = nullptr;
  if (PlxCreatePolicyVar(&made) != 0) return false;
  unique_plx_object variable(made);
  return PlxSetOID(variable.get(), kFirewallNotifyOid) == 0 && PolicySet(module.get(), variable.get()) == kPolicyOk;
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
