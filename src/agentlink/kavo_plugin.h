// One process's connection to the management agent: a module on the agent's
// message bus with a message pump on a thread of its own (held until Run),
// message sending with retry, typed policy reads and writes, and alerts.
#pragma once
#include <windows.h>
#include <cstdint>
#include <list>
#include <string>

#include "agentlink/core/agent_handles.h"
#include "base/handles.h"
#include "agentlink/core/kavo_message.h"
#include "agentlink/core/kavo_trace.h"

constexpr const char kControllerModuleOid[] = "1.3.6.1.4.1.7193.1000";
constexpr const char kVchOid[] = "1.3.6.1.4.1.7193.11.1.22";
constexpr DWORD VCHM_REGISTER_MODULE = 0x04010100;
constexpr DWORD VCHM_UNREGISTER_MODULE = 0x04010101;
constexpr DWORD kKavoSendTimeoutMs = 2000;
constexpr int kKavoSendAttempts = 10;

// Bus messages handled by the module procedure.
constexpr DWORD KAVO_NOTICE_MESSAGE = 0x04000002;
constexpr DWORD KAVO_STOP_MESSAGE = 0x04000003;
constexpr DWORD KAVO_SHUTDOWN_MESSAGE = 0x04000004;
constexpr DWORD KAVO_TRIM_MEMORY_MESSAGE = 0x14010102;

// Receiver of the connection's callbacks (all on the pump thread).
class KavoClient {
 public:
  virtual void OnPolicyChangeBegin() {}
  virtual void OnPolicyChangeEnd() {}
  virtual void OnPolicyChanged(const char* /*oid*/) {}
  virtual void OnNotice() {}
  virtual void OnStop() {}
  virtual bool OnShutdown(IKavoMessage& /*message*/) { return true; }
  virtual bool OnMessage(IKavoMessage& /*message*/) { return false; }
  virtual ~KavoClient() = default;
};

class IKavoPlugIn {
 public:
  class Except {};  // thrown by value when a connection cannot be built

  virtual bool Run() = 0;
  virtual void Stop() = 0;
  virtual DWORD WaitFor(DWORD milliseconds) = 0;
  virtual bool GetModuleOid(std::string& oid) = 0;
  virtual bool SendMessage(const char* destinationOid, KavoMessage& message) = 0;
  virtual int32_t GetRowCount(const char* tableOid, bool* exists) = 0;
  virtual int32_t GetColumnCount(const char* tableOid, bool* exists) = 0;
  virtual bool AddRow(const char* tableOid, uint32_t index, bool* exists) = 0;
  virtual bool RemoveRow(const char* tableOid, uint32_t index, bool* exists) = 0;
  virtual bool ReadPolicy(const char* tableOid, uint32_t column, std::list<std::wstring>& values, bool* exists) = 0;
  virtual bool ReadPolicy(const char* tableOid, uint32_t column, std::list<std::string>& values, bool* exists) = 0;
  virtual bool ReadPolicy(const char* tableOid, uint32_t column, std::list<int32_t>& values, bool* exists) = 0;
  virtual bool ReadPolicy(const char* oid, std::wstring& value, bool* exists) = 0;
  virtual bool ReadPolicy(const char* oid, std::string& value, bool* exists) = 0;
  virtual bool ReadPolicy(const char* oid, int32_t& value, bool* exists) = 0;
  virtual bool WritePolicy(const char* tableOid, uint32_t row, uint32_t column, const std::wstring& value,
                           bool* exists) = 0;
  virtual bool WritePolicy(const char* tableOid, uint32_t row, uint32_t column, const std::string& value,
                           bool* exists) = 0;
  virtual bool WritePolicy(const char* tableOid, uint32_t row, uint32_t column, int32_t value, bool* exists) = 0;
  virtual bool WritePolicy(const char* oid, int32_t value, bool* exists) = 0;
  virtual bool SendAlert(uint32_t alertCode, uint32_t alertType, const char* text1, const char* text2,
                         const char* text3, const char* text4, const char* text5, const char* text6,
                         const char* text7, const char* text8, const char* text9, const char* text10) = 0;
  virtual ~IKavoPlugIn() = default;
};

class KavoPlugIn : public IKavoPlugIn {
 public:
  // Joins the bus as kControllerModuleOid, subscribes to the watched OIDs and
  // initialises the pump; the pump thread is started by Run. Throws
  // IKavoPlugIn::Except after undoing what was done.
  KavoPlugIn(const std::list<std::string>& watchList, KavoClient* client, bool userSession, bool registerToVch);
  ~KavoPlugIn() override;
  KavoPlugIn(const KavoPlugIn&) = delete;
  KavoPlugIn& operator=(const KavoPlugIn&) = delete;

  bool Run() override;
  void Stop() override;
  DWORD WaitFor(DWORD milliseconds) override;
  bool GetModuleOid(std::string& oid) override;
  bool SendMessage(const char* destinationOid, KavoMessage& message) override;
  int32_t GetRowCount(const char* tableOid, bool* exists) override;
  int32_t GetColumnCount(const char* tableOid, bool* exists) override;
  bool AddRow(const char* tableOid, uint32_t index, bool* exists) override;
  bool RemoveRow(const char* tableOid, uint32_t index, bool* exists) override;
  bool ReadPolicy(const char* tableOid, uint32_t column, std::list<std::wstring>& values, bool* exists) override;
  bool ReadPolicy(const char* tableOid, uint32_t column, std::list<std::string>& values, bool* exists) override;
  bool ReadPolicy(const char* tableOid, uint32_t column, std::list<int32_t>& values, bool* exists) override;
  bool ReadPolicy(const char* oid, std::wstring& value, bool* exists) override;
  bool ReadPolicy(const char* oid, std::string& value, bool* exists) override;
  bool ReadPolicy(const char* oid, int32_t& value, bool* exists) override;
  bool WritePolicy(const char* tableOid, uint32_t row, uint32_t column, const std::wstring& value,
                   bool* exists) override;
  bool WritePolicy(const char* tableOid, uint32_t row, uint32_t column, const std::string& value,
                   bool* exists) override;
  bool WritePolicy(const char* tableOid, uint32_t row, uint32_t column, int32_t value, bool* exists) override;
  bool WritePolicy(const char* oid, int32_t value, bool* exists) override;
  bool SendAlert(uint32_t alertCode, uint32_t alertType, const char* text1, const char* text2, const char* text3,
                 const char* text4, const char* text5, const char* text6, const char* text7, const char* text8,
                 const char* text9, const char* text10) override;

  // Sends a bus message to `destinationOid`, up to kKavoSendAttempts times.
  bool SendMessageDirect(const char* destinationOid, HANDLE message);
  // The module procedure run by the pump for each incoming message.
  static DWORD WINAPI ModuleProc(void* ignored, HANDLE message, void* context);

  // Set-up steps still held, for tests.
  struct Steps {
    bool kavoInitialized, moduleOidCreated, moduleRegistered, subscribed, pumpInitialized, registeredToVch,
        pumpRunning, stopEventOpen;
  };
  Steps GetSteps() const;

 private:
  void CleanUp();
  bool RegisterToVch();
  bool UnregisterFromVch();
  void StopPump();
  void FinishPumpThread();
  bool Stopping() const;
  DWORD OnPolicyChangedNotice(HANDLE message);
  static DWORD WINAPI PumpThreadProc(void* context);
  bool OpenTableAndGetDimensions(const char* tableOid, HANDLE* variable, DWORD* rows, DWORD* columns,
                                 bool* exists);
  template <typename T>
  bool ReadColumn(const char* tableOid, uint32_t column, std::list<T>& values, bool* exists);
  template <typename Write>
  bool WriteCell(const char* tableOid, uint32_t row, uint32_t column, bool* exists, Write write);
  template <typename Char>
  bool ReadText(const char* oid, std::basic_string<Char>& value, bool* exists);

  // The registration with the VCH module, undone by UnregisterFromVch.
  struct vch_registration_traits {
    using type = KavoPlugIn*;
    static type invalid() noexcept { return nullptr; }
    static void close(type self) noexcept {
      RunUnlessBindingFails([self] { self->UnregisterFromVch(); });
    }
  };

  // The bus's own steps, each undone by its library's call with the failure
  // traced; a failed undo is not asked again. A pump is also stopped early
  // (Stop, a shutdown message): one that would not stop then stays held.
  struct bus_initialization_traits {
    using type = bool;
    static type invalid() noexcept { return false; }
    static void close(type) noexcept {
      RunUnlessBindingFails([] {
        if (!KavoSucceeded(KAVOUninitialize())) KavoTrace("Uninitialize IH module is failed");
      });
    }
  };
  struct bus_module_traits {
    using type = HANDLE;
    static type invalid() noexcept { return nullptr; }
    static void close(type module) noexcept {
      RunUnlessBindingFails([module] {
        if (!KavoSucceeded(KAVOUnregisterModule(module))) KavoTrace("Unregister IH module is failed");
      });
    }
  };
  struct message_pump_traits {
    using type = HANDLE;
    static type invalid() noexcept { return nullptr; }
    static void close(type pump) noexcept { Stop(pump); }
    // True once the pump has stopped.
    static bool Stop(type pump) noexcept {
      bool stopped = false;
      RunUnlessBindingFails([pump, &stopped] {
        DWORD status = KAVOStopMessagePump(pump);
        stopped = KavoSucceeded(status);
        if (!stopped) KavoTrace("\tError stopping message pump: %08lx", status);
      });
      return stopped;
    }
  };

  // Each set-up step is held by the owner that undoes it: held means done.
  // CleanUp lets them go in its own order; declared in reverse of it, so that
  // owners still held at destruction go the same way.
  unique_handle stopEvent_;  // manual reset; signalled means stopping
  KavoClient* client_;
  std::string moduleOidText_;
  unique_plx_object moduleOid_;
  unique_any<bus_initialization_traits> kavo_;
  unique_any<bus_module_traits> module_;
  unique_any<message_pump_traits> pump_;
  unique_any<vch_registration_traits> vch_;
  unique_policy_subscriptions subscriptions_;  // holds the module handle
  HANDLE runningPump_ = nullptr;  // the pump the thread runs
  bool pumpRunning_ = false;
  unique_handle pumpThread_;  // made by Run
  DWORD pumpThreadId_ = 0;
};

// A connection with the user-session flag set and no VCH registration, or null
// when no memory. An exception from construction propagates.
IKavoPlugIn* CreateKavoPlugIn(const std::list<std::string>& watchList, KavoClient* client);
