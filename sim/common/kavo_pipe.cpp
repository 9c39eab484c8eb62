#include "kavo_pipe.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace kavosim {

// An explicit name wins, then KAVO_PIPE, then the default. A refused name gives an empty string,
// which ConnectPipe reports as ERROR_INVALID_NAME.
std::string ResolvePipeName(const std::string& name) {
  std::string n = name;
  if (n.empty()) {
    char buf[256];
    DWORD len = GetEnvironmentVariableA("KAVO_PIPE", buf, sizeof buf);
    // When the buffer is too small the call returns the size it needs, so an overlong value counts
    // as unset.
    if (len > 0 && len < sizeof buf) n.assign(buf, len);
  }
  if (n.empty()) n = kDefaultPipeName;
  const std::string prefix = "\\\\.\\pipe\\";
  if (n.size() > prefix.size() && _strnicmp(n.c_str(), prefix.c_str(), prefix.size()) == 0) n = n.substr(prefix.size());
  // A plain name only: a separator or ".." could lead the path out of the pipe folder.
  if (n.size() > 200 || n == "." || n == "..") return {};
  for (unsigned char c : n)
    if (c < 0x20 || c == '\\' || c == '/') return {};
  return prefix + n;
}

PipeConn::PipeConn(unique_handle pipe)
    : pipe_(std::move(pipe)),
      readEvent_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      writeEvent_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  if (!readEvent_ || !writeEvent_) broken_ = true;
}

Io PipeConn::Op(bool write, void* buf, DWORD size, DWORD waitMs, HANDLE abortEvent, HANDLE ioEvent, DWORD* done) {
  if (broken_) return Io::Broken;
  OVERLAPPED ov{};
  ov.hEvent = ioEvent;
  ResetEvent(ioEvent);
  *done = 0;
  BOOL ok = write ? WriteFile(pipe_.get(), buf, size, nullptr, &ov) : ReadFile(pipe_.get(), buf, size, nullptr, &ov);
  if (!ok) {
    DWORD err = GetLastError();
    if (err != ERROR_IO_PENDING) {
      broken_ = true;
      return Io::Broken;
    }
    HANDLE handles[2] = {ioEvent, abortEvent};
    DWORD w = WaitForMultipleObjects(abortEvent ? 2 : 1, handles, FALSE, waitMs);
    if (w != WAIT_OBJECT_0) {
      CancelIoEx(pipe_.get(), &ov);
      GetOverlappedResult(pipe_.get(), &ov, done, TRUE);
      broken_ = true;
      return w == WAIT_TIMEOUT ? Io::Timeout : Io::Aborted;
    }
  }
  if (!GetOverlappedResult(pipe_.get(), &ov, done, TRUE) || *done == 0) {
    broken_ = true;
    return Io::Broken;
  }
  return Io::Ok;
}

namespace {
DWORD Remaining(DWORD start, DWORD timeoutMs) {
  if (timeoutMs == INFINITE) return INFINITE;
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
  // ms.
  DWORD spent = GetTickCount() - start;
  return spent >= timeoutMs ? 0 : timeoutMs - spent;
}
constexpr size_t kReadChunk = 16384;
constexpr size_t kGrowStep = 1u << 20;
}  // namespace

Io PipeConn::Transfer(bool write, void* buf, DWORD size, DWORD timeoutMs, HANDLE abortEvent, HANDLE ioEvent) {
  auto* p = static_cast<char*>(buf);
  DWORD start = GetTickCount();
  while (size > 0) {
    DWORD done = 0;
    Io io = Op(write, p, size, Remaining(start, timeoutMs), abortEvent, ioEvent, &done);
    if (io != Io::Ok) return io;
    p += done;
    size -= done;
  }
  return Io::Ok;
}

// Reads through a small buffer, so that a frame head and a short payload cost
// one read of the pipe.
Io PipeConn::ReadExact(void* buf, size_t size, DWORD timeoutMs, HANDLE abortEvent) {
  auto* p = static_cast<char*>(buf);
  DWORD start = GetTickCount();
  while (size > 0) {
    size_t have = rbuf_.size() - rpos_;
    if (have) {
      size_t take = have < size ? have : size;
      memcpy(p, rbuf_.data() + rpos_, take);
      rpos_ += take;
      p += take;
      size -= take;
      continue;
    }
    if (size >= kReadChunk)
      return Transfer(false, p, static_cast<DWORD>(size), Remaining(start, timeoutMs), abortEvent, readEvent_.get());
    rbuf_.resize(kReadChunk);
    rpos_ = 0;
    DWORD done = 0;
    Io io = Op(false, rbuf_.data(), kReadChunk, Remaining(start, timeoutMs), abortEvent, readEvent_.get(), &done);
    rbuf_.resize(io == Io::Ok ? done : 0);
    if (io != Io::Ok) return io;
  }
  return Io::Ok;
}

Io PipeConn::ReadFrame(Frame* frame, DWORD timeoutMs, HANDLE abortEvent) {
  DWORD start = GetTickCount();
  return ReadFrameFrom(frame, start, timeoutMs, kMaxFramePayload, abortEvent, nullptr, {});
}

Io PipeConn::ReadFrame(Frame* frame, DWORD idleMs, DWORD frameMs, uint32_t maxPayload, HANDLE abortEvent,
                       uint32_t* declaredLength, const std::function<bool(uint32_t)>& admit) {
  if (rpos_ == rbuf_.size()) {
    // Nothing read ahead: wait for the first bytes of the next frame.
    rbuf_.resize(kReadChunk);
    rpos_ = 0;
    DWORD done = 0;
    Io io = Op(false, rbuf_.data(), kReadChunk, idleMs, abortEvent, readEvent_.get(), &done);
    rbuf_.resize(io == Io::Ok ? done : 0);
    if (io != Io::Ok) return io;
  }
  return ReadFrameFrom(frame, GetTickCount(), frameMs, maxPayload, abortEvent, declaredLength, admit);
}

Io PipeConn::ReadFrameFrom(Frame* frame, DWORD start, DWORD timeoutMs, uint32_t maxPayload, HANDLE abortEvent,
                           uint32_t* declaredLength, const std::function<bool(uint32_t)>& admit) {
  uint32_t head[2];
  Io io = ReadExact(head, sizeof head, Remaining(start, timeoutMs), abortEvent);
  if (io != Io::Ok) return io;
  if (declaredLength) *declaredLength = head[1];
  // Decided before any payload memory is taken, and admit is asked only about lengths within
  // maxPayload. The refused payload stays unread, so the connection cannot go on to another frame.
  if (head[1] > maxPayload || (admit && !admit(head[1]))) {
    broken_ = true;
    return Io::TooLong;
  }
  frame->type = head[0];
  frame->payload.clear();
  // The buffer grows with the bytes that came, not with the length the head claims.
  size_t have = 0;
  while (have < head[1]) {
    // A payload of 2.5 MB is read in steps of 1, 1 and 0.5 MB, all against the same start time.
    size_t step = head[1] - have < kGrowStep ? head[1] - have : kGrowStep;
    frame->payload.resize(have + step);
    io = ReadExact(frame->payload.data() + have, step, Remaining(start, timeoutMs), abortEvent);
    if (io != Io::Ok) return io;
    have += step;
  }
  return Io::Ok;
}

Io PipeConn::WriteFrame(uint32_t type, const std::string& payload, DWORD timeoutMs, HANDLE abortEvent) {
  if (payload.size() > kMaxFramePayload) return Io::Broken;
  std::string buf(8 + payload.size(), '\0');
  uint32_t head[2] = {type, static_cast<uint32_t>(payload.size())};
  memcpy(buf.data(), head, 8);
  if (!payload.empty()) memcpy(buf.data() + 8, payload.data(), payload.size());
  std::lock_guard<std::mutex> lock(writeMutex_);
  return Transfer(true, buf.data(), static_cast<DWORD>(buf.size()), timeoutMs, abortEvent, writeEvent_.get());
}

unique_handle ConnectPipe(const std::string& fullName, DWORD waitMs, DWORD* error) {
  if (fullName.empty()) {
    if (error) *error = ERROR_INVALID_NAME;
    return {};
  }
  DWORD start = GetTickCount();
  for (;;) {
    // Identification level only: the agent cannot act in the client's name.
    HANDLE h = CreateFileA(fullName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) return unique_handle(h);
    DWORD err = GetLastError();
    DWORD spent = GetTickCount() - start;
    if (err != ERROR_PIPE_BUSY || spent >= waitMs) {
      if (error) *error = err;
      return {};
    }
    if (!WaitNamedPipeA(fullName.c_str(), waitMs - spent)) Sleep(1);
  }
}

}  // namespace kavosim
