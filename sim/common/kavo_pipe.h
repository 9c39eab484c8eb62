// The stand-in agent's bus transport: framed messages over an overlapped named pipe.
// Frame: u32 type, u32 payload length, payload.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/handles.h"

namespace kavosim {

// Bus statuses (the two top bits clear means success).
constexpr uint32_t kStatusOk = 0x04000000;
constexpr uint32_t kStatusFail = 0x84000001;
constexpr uint32_t kStatusBadArg = 0x84000002;
constexpr uint32_t kStatusNoMemory = 0x84000004;
constexpr uint32_t kStatusNoModule = 0x84000005;
constexpr uint32_t kStatusTimeout = 0x84000006;
constexpr uint32_t kStatusNoAgent = 0x84000007;
constexpr uint32_t kStatusNotInitialized = 0x84000008;
constexpr uint32_t kStatusAlreadyRegistered = 0x84000009;
constexpr uint32_t kStatusNotHandled = 0x8400000F;
// The stand-in's own: the agent serves as many connections as it can take.
constexpr uint32_t kStatusTooManyConnections = 0x84000010;
// The stand-in's own: a stop without the token the agent was started with.
constexpr uint32_t kStatusAccessDenied = 0x84000011;

// Frame types.
enum FrameType : uint32_t {
  kFrameRegister = 1,    // client: packed OID          -> reply: status, u64 pump token
  kFrameUnregister = 2,  // client: -                   -> reply: status
  kFrameSend = 3,        // client: u32 flags (1 = post), u32 id, u32 timeout, packed OID, data
                         //                              -> reply: status, response data
  kFrameStopAgent = 4,   // client: stop token          -> reply: status
  kFrameAttachPump = 5,  // pump: u64 token             -> reply: status
  kFramePumpReady = 6,   // pump: -                     (no reply; deliveries may start)
  kFrameDeliver = 7,     // agent -> pump: u32 delivery id, u32 message id, packed sender OID, data
  kFrameAnswer = 8,      // pump -> agent: u32 delivery id, u32 status, response data
  kFrameReply = 9,       // agent -> client: the answer to the request before
};

constexpr uint32_t kSendFlagPost = 1;
constexpr uint32_t kMaxFramePayload = 64u << 20;
// What the agent takes in one frame from a client: a set package of a large
// table fits with room to spare; message and response data stay below it.
constexpr uint32_t kMaxClientFramePayload = 16u << 20;
constexpr uint32_t kMaxMessageData = kMaxClientFramePayload - 1024;

// "\\.\pipe\KavoMessageBus", or the name in KAVO_PIPE, or `name` when not empty;
// a bare name gets the "\\.\pipe\" prefix. Empty when the name is not a
// plain pipe name (it holds a separator, a control character or is "..").
std::string ResolvePipeName(const std::string& name = {});
constexpr const char* kDefaultPipeName = "KavoMessageBus";

enum class Io { Ok, Timeout, Aborted, Broken, TooLong };

struct Frame {
  uint32_t type = 0;
  std::string payload;
};

// One end of a pipe opened for overlapped I/O, owned from construction. Reads and writes may run on two
// threads at once; writers are serialised. After anything but Ok the stream is
// out of step and the connection is marked broken.
class PipeConn {
 public:
  explicit PipeConn(unique_handle pipe);
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // abortEvent may be null; INFINITE waits without limit.
  Io ReadFrame(Frame* frame, DWORD timeoutMs, HANDLE abortEvent);
  // Waits up to idleMs for a frame to begin; once it has, the whole frame must
  // be in within frameMs. A length above maxPayload gives TooLong, and nothing
  // beyond the head is read; declaredLength gets the length the head gave.
  // `admit`, when given, sees the length once the head is in; false refuses
  // the frame as TooLong.
  Io ReadFrame(Frame* frame, DWORD idleMs, DWORD frameMs, uint32_t maxPayload, HANDLE abortEvent,
               uint32_t* declaredLength = nullptr, const std::function<bool(uint32_t)>& admit = {});
  Io WriteFrame(uint32_t type, const std::string& payload, DWORD timeoutMs, HANDLE abortEvent);
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  HANDLE Handle() const { return pipe_.get(); }

 private:
  // One read or write of at most `size` bytes.
  Io Op(bool write, void* buf, DWORD size, DWORD waitMs, HANDLE abortEvent, HANDLE ioEvent, DWORD* done);
  Io Transfer(bool write, void* buf, DWORD size, DWORD timeoutMs, HANDLE abortEvent, HANDLE ioEvent);
  Io ReadExact(void* buf, size_t size, DWORD timeoutMs, HANDLE abortEvent);
  Io ReadFrameFrom(Frame* frame, DWORD start, DWORD timeoutMs, uint32_t maxPayload, HANDLE abortEvent,
                   uint32_t* declaredLength, const std::function<bool(uint32_t)>& admit);

  unique_handle pipe_;
  unique_handle readEvent_;
  unique_handle writeEvent_;
  std::mutex writeMutex_;
  std::string rbuf_;  // read ahead, used by the reading thread only
  size_t rpos_ = 0;
  volatile bool broken_ = false;
};

// Opens a client end (null on failure; `error` gets the Windows error). Waits
// for a free instance for up to waitMs.
unique_handle ConnectPipe(const std::string& fullName, DWORD waitMs, DWORD* error);

}  // namespace kavosim
