// Owner of a Windows handle (events, mutexes, processes): closed on destruction.
#pragma once
#include <windows.h>

#include <utility>

namespace kavosim {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  // CreateFile reports failure as INVALID_HANDLE_VALUE, other calls as null; storing both as null
  // lets one bool test cover them.
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    // Without this test a self-move would close the handle it is meant to keep.
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Ownership passes to the caller, who must now close the handle; the destructor no longer will.
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace kavosim
