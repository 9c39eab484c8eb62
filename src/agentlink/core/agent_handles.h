// Owners of the agent libraries' objects, in the shape of handles.h: one
// traits type per kind, each closed by its library's own call.
//
//   unique_plx_object var;
//   if (PlxCreatePolicyVar(var.put()) != 0) return ...;   // closed on every way out
//   *out = var.release();                                  // handed to the caller
//
// A close never throws: a close function the library lacks is traced and the
// object is given up, so an owner can end while a BindingFailure unwinds.
#pragma once
#include <windows.h>

#include "agentlink/core/agent_api.h"
#include "agentlink/core/binding_guard.h"
#include "agentlink/core/policy_request.h"
#include "base/handles.h"

namespace agent_handles_detail {

struct plx_object_traits {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept {
    RunUnlessBindingFails([h] { PlxClose(h); });
  }
};
struct kavo_message_traits {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept {
    RunUnlessBindingFails([h] { KAVODeleteMessage(h); });
  }
};
struct kavo_module_traits {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept {
    RunUnlessBindingFails([h] { KAVOUnregisterModule(h); });
  }
};
// The messaging library's initialisation: true once KAVOInitialize succeeded.
struct kavo_initialization_traits {
  using type = bool;
  static type invalid() noexcept { return false; }
  static void close(type) noexcept {
    RunUnlessBindingFails([] { KAVOUninitialize(); });
  }
};
struct bnd_memory_traits {
  using type = void*;
  static type invalid() noexcept { return nullptr; }
  static void close(type p) noexcept {
    RunUnlessBindingFails([p] { BndFreeMemory(p); });
  }
};

// The subscriptions of one bus module (its handle): dropped all at once.
struct policy_subscriptions_traits {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type module) noexcept {
    RunUnlessBindingFails([module] { PolicyUnsubscribeAll(module); });
  }
};

}  // namespace agent_handles_detail

using unique_plx_object = unique_any<agent_handles_detail::plx_object_traits>;        // PlxClose (OID objects, variables)
using unique_kavo_message = unique_any<agent_handles_detail::kavo_message_traits>;    // KAVODeleteMessage
using unique_kavo_module = unique_any<agent_handles_detail::kavo_module_traits>;      // KAVOUnregisterModule
using unique_kavo_initialization = unique_any<agent_handles_detail::kavo_initialization_traits>;  // KAVOUninitialize
using unique_policy_subscriptions = unique_any<agent_handles_detail::policy_subscriptions_traits>;  // PolicyUnsubscribeAll
using unique_bnd_memory = unique_any<agent_handles_detail::bnd_memory_traits>;        // BndFreeMemory
