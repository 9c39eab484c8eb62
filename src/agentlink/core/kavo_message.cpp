/*
 * Wraps a bus message handle for one callback. Both sizes are read once in the constructor and
 * served from fields afterwards, while the buffer pointers and the sender are asked from the bus
 * on each call. A successful SetResponse is what changes the stored response size later.
 */
#include "agentlink/core/kavo_message.h"

#include "agentlink/core/agent_api.h"
#include "agentlink/core/agent_handles.h"
#include "agentlink/core/kavo_trace.h"
#include "agentlink/core/policy_request.h"

KavoMessage::KavoMessage(HANDLE handle, DWORD id) : id_(id), handle_(handle) {
  KavoTrace("KavoMessage::KavoMessage");
  try {
    dataSize_ = KAVOGetMessageDataSize(handle_);
    if (dataSize_ == -1) {
      KavoTrace("KAVOGetMessageDataSize failed");
      throw IKavoMessage::Except();
    }
    responseSize_ = KAVOGetResponseDataSize(handle_);
    if (responseSize_ == -1) {
      KavoTrace("KAVOGetResponseDataSize failed");
      throw IKavoMessage::Except();
    }
  } catch (...) {
    KavoTrace("exception");
    // A destructor does not run for an object whose constructor threw, so the clean-up happens
    // here before the exception goes on.
    CleanUp();
    throw;
  }
}

KavoMessage::~KavoMessage() {
  KavoTrace("KavoMessage::~KavoMessage");
  CleanUp();
}

void KavoMessage::CleanUp() {
  KavoTrace("KavoMessage::CleanUp");
  // Clearing both fields after the delete keeps a second call from deleting the message again.
  if (owned_ && handle_ != nullptr) {
    KAVODeleteMessage(handle_);
    owned_ = false;
    handle_ = nullptr;
  }
}

DWORD KavoMessage::GetId() {
  KavoTrace("KavoMessage::GetId");
  return id_;
}

int32_t KavoMessage::GetDataSize() {
  KavoTrace("KavoMessage::GetDataSize");
  return dataSize_;
}

int32_t KavoMessage::GetResponseSize() {
  KavoTrace("KavoMessage::GetResponseSize");
  return responseSize_;
}

void* KavoMessage::GetDataPtr() {
  KavoTrace("KavoMessage::GetDataPtr");
  return KAVOGetMessageDataBuffer(handle_);
}

void* KavoMessage::GetResponsePtr() {
  KavoTrace("KavoMessage::GetResponsePtr");
  return KAVOGetResponseDataBuffer(handle_);
}

std::string KavoMessage::GetSenderOid() {
  KavoTrace("KavoMessage::GetSenderOid");
  std::string sender;
  unique_plx_object oid;
  if (PlxCreatePolicyOID(nullptr, oid.put()) != 0) return sender;
  // sender is still empty unless both steps succeed, and the OID object is closed by its owner
  // either way.
  if (KavoSucceeded(KAVOGetSender(handle_, oid.get()))) ReadShortOidText(oid.get(), sender);
  return sender;
}

bool KavoMessage::SetResponse(const void* data, DWORD size) {
  KavoTrace("KavoMessage::SetResponse");
  DWORD status = KAVOSetResponseData(handle_, data, size);
  if (!KavoSucceeded(status)) {
    KavoTrace("KAVOSetResponseData failed: %08lx", status);
    return false;
  }
  responseSize_ = static_cast<int32_t>(size);
  return true;
}
