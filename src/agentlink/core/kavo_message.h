// A received bus message as the client of an agent connection sees it, for the
// length of one callback of the module procedure.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

class IKavoMessage {
 public:
  class Except {};  // thrown by value when a message cannot be wrapped

  virtual DWORD GetId() = 0;
  virtual int32_t GetDataSize() = 0;
  virtual int32_t GetResponseSize() = 0;
  virtual void* GetDataPtr() = 0;
  virtual void* GetResponsePtr() = 0;
  virtual std::string GetSenderOid() = 0;
  virtual bool SetResponse(const void* data, DWORD size) = 0;
  virtual ~IKavoMessage() = default;
};

// Wraps a bus message that the bus owns. Construction throws IKavoMessage::Except
// when the data size or the response size cannot be read.
class KavoMessage : public IKavoMessage {
 public:
  KavoMessage(HANDLE handle, DWORD id);
  ~KavoMessage() override;
  KavoMessage(const KavoMessage&) = delete;
  KavoMessage& operator=(const KavoMessage&) = delete;

  DWORD GetId() override;
  int32_t GetDataSize() override;
  int32_t GetResponseSize() override;
  void* GetDataPtr() override;
  void* GetResponsePtr() override;
  // The sender's OID, or the empty text when any step fails or the OID is
  // empty or 256 characters or more.
  std::string GetSenderOid() override;
  // Sets the answer to the sender; the response size follows on success.
  bool SetResponse(const void* data, DWORD size) override;

  // The bus message handle.
  HANDLE Handle() const { return handle_; }

 private:
  void CleanUp();

  bool owned_ = false;  // never set by this program: the bus owns the message
  DWORD id_;
  int32_t dataSize_ = 0;
  int32_t responseSize_ = 0;
  HANDLE handle_;
};
