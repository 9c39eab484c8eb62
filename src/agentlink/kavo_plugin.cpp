#include "agentlink/kavo_plugin.h"

#include <new>
#include <vector>

#include "agentlink/core/agent_api.h"
#include "agentlink/core/binding_guard.h"
#include "agentlink/core/delay_load.h"
#include "agentlink/core/kavo_trace.h"
#include "agentlink/core/policy_request.h"

namespace {

// Inside the constructor this throw lands in its catch-all block, which cleans up and passes the
// exception on.
[[noreturn]] void Fail(const char* text) {
  KavoTrace("%s", text);
  throw IKavoPlugIn::Except();
}

}  // namespace

// The client is kept as a plain pointer, so it must outlive the connection.
IKavoPlugIn* CreateKavoPlugIn(const std::list<std::string>& watchList, KavoClient* client) {
  // nothrow new releases the memory itself when the constructor throws.
  return new (std::nothrow) KavoPlugIn(watchList, client, true, false);
}

KavoPlugIn::KavoPlugIn(const std::list<std::string>& watchList, KavoClient* client, bool userSession,
                       bool registerToVch)
    : client_(client) {
  KavoTrace("KavoPlugIn::KavoPlugIn()");
  try {
    stopEvent_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!stopEvent_) Fail("CreateEvent failed");
    if (client_ == nullptr) Fail("zero client object");
    try {
      moduleOidText_ = kControllerModuleOid;
    } catch (const std::bad_alloc&) {
      Fail("memory allocation failed");
    }
    // This comes before the first KAVO or Plx call, since those functions live in the libraries
    // loaded here.
    if (!EnsureAgentLibrariesLoaded()) Fail("Delay load failed");

    KavoTrace("Initializing connection to MB server");
    if (!KavoSucceeded(KAVOInitialize(256, 0))) Fail("Error initialize a library KAVOAPI");
    // The owner is set only after the call succeeded, so CleanUp does not undo a step that never
    // took place. The steps below follow the same pattern.
    kavo_.reset(true);

    KavoTrace("Creating OIDs for communication");
    HANDLE moduleOid = nullptr;
    LONG created = userSession ? PlxCreateUserSessionPolicyOID(kControllerModuleOid, &moduleOid)
                               : PlxCreatePolicyOID(kControllerModuleOid, &moduleOid);
    if (created != 0) Fail("Error create policy variable for IH");
    moduleOid_.reset(moduleOid);

    KavoTrace("Register the module in MB server");
    HANDLE module = nullptr;
    if (!KavoSucceeded(KAVORegisterModule(&module, moduleOid_.get()))) Fail("Error registration in MB!!");
    module_.reset(module);

    KavoTrace("Initializing policy API");
    if (PolicyApiInitialize(nullptr) != 0) Fail("Error initialize policy driver!!");

    // A watched OID that cannot be created or subscribed is traced and skipped. With three entries
    // and one bad, the connection is still built and watches two.
    for (const std::string& text : watchList) {
      unique_plx_object oid;
      if (PlxCreatePolicyOID(text.c_str(), oid.put()) != 0) {
        KavoTrace("Error creating settings oid.");
        continue;
      }
      if (PolicySubscribe(module_.get(), oid.get()) != 0)
        KavoTrace("Error registering oid.");
      else if (!subscriptions_)
        subscriptions_.reset(module_.get());
    }

    HANDLE pump = nullptr;
    if (!KavoSucceeded(KAVOInitMessagePump(module_.get(), &pump))) Fail("Error initialize message pump!!");
    pump_.reset(pump);

    if (registerToVch) {
      if (!RegisterToVch()) Fail("RegisterToVch failed");
      // From here on, letting go of vch_ sends the unregister message through this object.
      vch_.reset(this);
    }
  } catch (const BindingFailure& failure) {
    // A function the loaded library lacks: the connection cannot be built.
    TraceBindingFailure(failure);
    KavoTrace("exception");
    // The destructor does not run for an object whose constructor threw, so the steps already done
    // are undone here.
    CleanUp();
    throw IKavoPlugIn::Except();
  } catch (...) {
    KavoTrace("exception");
    CleanUp();
    throw;
  }
}

KavoPlugIn::~KavoPlugIn() {
  KavoTrace("KavoPlugIn::~KavoPlugIn()");
  CleanUp();
}

void KavoPlugIn::CleanUp() {
  KavoTrace("KavoPlugIn::CleanUp()");
  subscriptions_.reset();
  vch_.reset();
  pump_.reset();
  FinishPumpThread();
  // The event is closed only once the pump thread, which signals it, is done.
  stopEvent_.reset();
  module_.reset();
  kavo_.reset();
  moduleOid_.reset();
  moduleOidText_.clear();
  moduleOidText_.shrink_to_fit();
}

// Stops the pump ahead of clean-up; a pump that would not stop stays held, so
// that clean-up asks it once more.
void KavoPlugIn::StopPump() {
  if (pump_ && message_pump_traits::Stop(pump_.get())) pump_.release();
}

void KavoPlugIn::FinishPumpThread() {
  if (!pumpThread_ || !pumpRunning_) return;
  // A client callback may call Stop on the pump thread itself, and a thread waiting for its own
  // end would never return. Closing the handle does not end the thread; it finishes when the pump
  // returns.
  if (GetCurrentThreadId() == pumpThreadId_) {
    pumpThread_.reset();
    KavoTrace("PumpThread handle closed");
  } else {
    WaitForSingleObject(pumpThread_.get(), INFINITE);
    pumpRunning_ = false;
    pumpThread_.reset();
    KavoTrace("PumpThread - exited");
  }
}

bool KavoPlugIn::Stopping() const {
  // A zero timeout makes this a poll. The event is manual reset, so polling does not clear it, and
  // a missing event counts as stopping.
  return !stopEvent_ || WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0;
}

KavoPlugIn::Steps KavoPlugIn::GetSteps() const {
  return Steps{static_cast<bool>(kavo_),          static_cast<bool>(moduleOid_), static_cast<bool>(module_),
               static_cast<bool>(subscriptions_), static_cast<bool>(pump_),      static_cast<bool>(vch_),
               pumpRunning_,                      static_cast<bool>(stopEvent_)};
}

DWORD WINAPI KavoPlugIn::PumpThreadProc(void* context) {
  auto* self = static_cast<KavoPlugIn*>(context);
  KavoTrace("KavoPlugIn::PumpThreadProc");
  // An exception that left a thread procedure would end the process.
  try {
    DWORD status = KAVORunMessagePump(self->runningPump_, &KavoPlugIn::ModuleProc, self);
    if (KavoSucceeded(status))
      KavoTrace("Exit from message pump");
    else
      KavoTrace("Exit from message pump. Return code == %08lx", status);
  } catch (...) {
    KavoTrace("exception");
  }
  return 0;
}

DWORD WINAPI KavoPlugIn::ModuleProc(void* /*ignored*/, HANDLE message, void* context) {
  auto* self = static_cast<KavoPlugIn*>(context);
  KavoTrace("KavoPlugIn::ModuleProc()");
  try {
    DWORD id = KAVOGetMessageID(message);
    switch (id) {
      case KAVO_NOTICE_MESSAGE:
        // A notice that arrives while stopping is not passed to the client but is still answered
        // as handled.
        if (!self->Stopping()) self->client_->OnNotice();
        return kKavoOk;
      case KAVO_STOP_MESSAGE:
        // Set before the client is told, so a Run called from OnStop already refuses. The pump
        // itself keeps running after this message.
        SetEvent(self->stopEvent_.get());
        self->client_->OnStop();
        return kKavoOk;
      case KAVO_SHUTDOWN_MESSAGE: {
        SetEvent(self->stopEvent_.get());
        DWORD answer = kKavoNotHandled;
        try {
          KavoMessage view(message, id);
          if (self->client_->OnShutdown(view)) answer = kKavoOk;
        } catch (...) {
          // Not wrapped (or the client failed): refused, but the bus is left all the same.
          answer = kKavoNotHandled;
        }
        // Each step runs even when one before it cannot be bound.
        self->subscriptions_.reset();
        // Sends a message over the bus, so it must come while the module is still registered.
        self->vch_.reset();
        // This is the pump thread, so it cannot be waited for here; that is left to Stop or
        // CleanUp.
        self->StopPump();
        return answer;
      }
      case KAVO_TRIM_MEMORY_MESSAGE:
        // Passing -1 for both sizes asks Windows to remove as many pages as possible from the
        // process's working set.
        SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
        return kKavoOk;
      case POLICY_CHANGED_NOTICE:
        return self->OnPolicyChangedNotice(message);
      default: {
        if (self->Stopping()) return kKavoNotHandled;
        try {
          KavoMessage view(message, id);
          return self->client_->OnMessage(view) ? kKavoOk : kKavoNotHandled;
        } catch (const IKavoMessage::Except&) {
          return kKavoNotHandled;
        }
      }
    }
  } catch (...) {
    // Nothing may leave the procedure into the bus library.
    KavoTrace("exception");
    return kKavoNotHandled;
  }
}

DWORD KavoPlugIn::OnPolicyChangedNotice(HANDLE message) {
  if (Stopping()) return kKavoNotHandled;
  // The client can treat Begin and End as a bracket around the changes: each return below calls
  // End first, even when no change was delivered.
  client_->OnPolicyChangeBegin();
  PolicyChangeIterator iterator;
  if (PlxGetFirstChange(message, &iterator) != 0) {
    KavoTrace("PlxGetFirstChange failed");
    client_->OnPolicyChangeEnd();
    return kKavoNotHandled;
  }
  unique_plx_object oid;
  // Null text gives an OID object without a value, which the loop refills for each entry.
  if (PlxCreatePolicyOID(nullptr, oid.put()) != 0) {
    KavoTrace("PlxCreatePolicyOID failed");
    client_->OnPolicyChangeEnd();
    return kKavoNotHandled;
  }
  // Any nonzero status ends the walk, and the notice still counts as handled. An OID whose text
  // cannot be read is skipped without ending it.
  while (PlxGetNextChange(&iterator, oid.get()) == 0) {
    std::string text;
    if (ReadShortOidText(oid.get(), text)) {
      client_->OnPolicyChanged(text.c_str());
    } else {
      KavoTrace("PlxGetOID failed");
    }
  }
  client_->OnPolicyChangeEnd();
  oid.reset();
  return kKavoOk;
}

bool KavoPlugIn::Run() {
  KavoTrace("KavoPlugIn::Run()");
  // Nothing here resets the event, so a stopped connection cannot be run again. Calling Run while
  // the thread is running starts no second one and returns true.
  if (Stopping()) return false;
  if (!pumpRunning_) {
    // The pump thread starts here, so nothing is delivered before Run and a
    // connection that never ran has no thread to finish. The thread is given
    // the pump handle as it is now: a stop lets go of the owner's copy.
    runningPump_ = pump_.get();
    pumpThread_.reset(CreateThread(nullptr, 0, &KavoPlugIn::PumpThreadProc, this, 0, &pumpThreadId_));
    if (!pumpThread_) {
      KavoTrace("CreateThread failed");
      pumpThreadId_ = 0;
    }
    pumpRunning_ = static_cast<bool>(pumpThread_);
  }
  return pumpRunning_;
}

void KavoPlugIn::Stop() {
  KavoTrace("KavoPlugIn::Stop()");
  // Set even when the pump never ran, so that a later Run is refused.
  if (stopEvent_) SetEvent(stopEvent_.get());
  if (pumpRunning_) {
    StopPump();
    FinishPumpThread();
  }
}

DWORD KavoPlugIn::WaitFor(DWORD milliseconds) {
  KavoTrace("KavoPlugIn::WaitFor");
  // The pump thread would be waiting for itself, and without a running thread there is nothing to
  // wait for; both fail at once.
  if (GetCurrentThreadId() == pumpThreadId_ || !pumpRunning_ || !pumpThread_) return WAIT_FAILED;
  return WaitForSingleObject(pumpThread_.get(), milliseconds);
}

bool KavoPlugIn::GetModuleOid(std::string& oid) {
  KavoTrace("KavoPlugIn::GetModuleOid");
  oid.clear();
  return UnlessBindingFails(false, [&] {
    // The first call, with no buffer, asks for the length; the second fills a buffer of that size.
    LONG length = PlxGetOID(moduleOid_.get(), nullptr, 0);
    // Checked before the cast below, where a negative status would turn into a huge size.
    if (length <= 0) {
      // A length without even the terminator leaves nothing to read.
      KavoTrace("PlxGetOID failed. Error == %08lx", static_cast<unsigned long>(length));
      return false;
    }
    std::vector<char> buffer;
    try {
      buffer.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
      return false;
    }
    LONG result = PlxGetOID(moduleOid_.get(), buffer.data(), static_cast<DWORD>(length));
    if (result < 0) {
      KavoTrace("PlxGetOID failed. Error == %08lx", static_cast<unsigned long>(result));
      return false;
    }
    // Ends the text inside the buffer whatever the library wrote: with a length of 22, index 21
    // becomes the terminator.
    buffer.back() = '\0';
    oid = buffer.data();
    return true;
  });
}

bool KavoPlugIn::SendMessage(const char* destinationOid, KavoMessage& message) {
  KavoTrace("KavoPlugIn::SendMessage");
  if (message.Handle() == nullptr) {
    KavoTrace("invalid message handle");
    return false;
  }
  return SendMessageDirect(destinationOid, message.Handle());
}

// The message stays the caller's, whether or not it was sent. A function that cannot be bound
// gives false, not an exception.
bool KavoPlugIn::SendMessageDirect(const char* destinationOid, HANDLE message) {
  KavoTrace("KavoPlugIn::SendMessageDirect");
  return UnlessBindingFails(false, [&] {
    unique_plx_object destination;
    if (PlxCreatePolicyOID(destinationOid, destination.put()) != 0) {
      KavoTrace("Error creating var for %s", destinationOid);
      return false;
    }
    DWORD status = 0;
    // There is no pause between attempts. If each one uses its full 2000 ms, ten attempts block
    // the caller for about 20 seconds.
    for (int attempt = 0; attempt < kKavoSendAttempts; ++attempt) {
      status = KAVOSendMessage(module_.get(), destination.get(), message, kKavoSendTimeoutMs);
      if (KavoSucceeded(status)) return true;
      KavoTrace("Error send message. Error == %08lx. Try again", status);
      // Errors that another attempt cannot mend.
      if (status == 0x8400000F || status == 0x84000002 || status == 0x84000005 || status == 0x84000008 ||
          status == 0x8400000A || status == 0x8400000E)
        break;
    }
    KavoTrace("Error send message. Error == %08lx", status);
    return false;
  });
}

// Needs the registered module, so the constructor calls it after that step. The message is freed
// on return, sent or not.
bool KavoPlugIn::RegisterToVch() {
  KavoTrace("KavoPlugIn::RegisterToVch()");
  unique_kavo_message message(KAVOCreateMessage(VCHM_REGISTER_MODULE));
  if (!message) {
    KavoTrace("Couldn't create the message VCHM_REGISTER_MODULE");
    return false;
  }
  bool sent = SendMessageDirect(kVchOid, message.get());
  if (!sent) KavoTrace("Error send message VCHM_REGISTER_MODULE");
  return sent;
}

// Called when vch_ lets go, which ignores the result, so a failed send is traced and does not hold
// up the shutdown.
bool KavoPlugIn::UnregisterFromVch() {
  KavoTrace("KavoPlugIn::UnregisterFromVch()");
  unique_kavo_message message(KAVOCreateMessage(VCHM_UNREGISTER_MODULE));
  if (!message) {
    KavoTrace("Couldn't create the message VCHM_UNREGISTER_MODULE");
    return false;
  }
  bool sent = SendMessageDirect(kVchOid, message.get());
  if (!sent) KavoTrace("Error send message VCHM_UNREGISTER_MODULE");
  return sent;
}
