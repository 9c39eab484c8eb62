// Owning wrappers for Windows handles: one template, one traits type per kind
// of handle, in the manner of WIL's unique_any.
//
//   unique_hkey k;
//   if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, k.put()) == ERROR_SUCCESS) ...
//   unique_hfile f(CreateFileA(...));      // invalid value INVALID_HANDLE_VALUE
//   unique_handle p(OpenProcess(...));     // invalid value NULL
//
// put() closes what is held and returns the address of the slot, for APIs that
// return a handle through an out parameter. release() gives up ownership.
#pragma once
#include <windows.h>
#include <winsvc.h>
#include <utility>

namespace handles_detail {

struct hkey_traits {
  using type = HKEY;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { RegCloseKey(h); }
};
struct handle_null_traits {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { CloseHandle(h); }
};
struct handle_invalid_traits {
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(type h) noexcept { CloseHandle(h); }
};
struct schandle_traits {
  using type = SC_HANDLE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { CloseServiceHandle(h); }
};
struct hmodule_traits {
  using type = HMODULE;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { FreeLibrary(h); }
};
struct hlocal_traits {
  using type = HLOCAL;
  static type invalid() noexcept { return nullptr; }
  static void close(type h) noexcept { LocalFree(h); }
};
struct findfile_traits {
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(type h) noexcept { FindClose(h); }
};

}  // namespace handles_detail

// Owns one handle described by Traits (type, invalid(), close()).
template <typename Traits>
class unique_any {
 public:
  using pointer = typename Traits::type;

  unique_any() noexcept : value_(Traits::invalid()) {}
  explicit unique_any(pointer value) noexcept : value_(value) {}
  unique_any(const unique_any&) = delete;
  unique_any& operator=(const unique_any&) = delete;
  unique_any(unique_any&& other) noexcept : value_(other.release()) {}
  unique_any& operator=(unique_any&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~unique_any() { reset(); }

  pointer get() const noexcept { return value_; }
  bool is_valid() const noexcept { return value_ != Traits::invalid(); }
  explicit operator bool() const noexcept { return is_valid(); }

  // Closes the held handle (if valid) and takes `value`.
  void reset(pointer value = Traits::invalid()) noexcept {
    pointer old = value_;
    value_ = value;
    if (old != Traits::invalid()) Traits::close(old);
  }
  // Gives up ownership without closing.
  pointer release() noexcept {
    pointer old = value_;
    value_ = Traits::invalid();
    return old;
  }
  // Closes the held handle and returns the slot's address for an out parameter.
  pointer* put() noexcept {
    reset();
    return &value_;
  }
  void swap(unique_any& other) noexcept { std::swap(value_, other.value_); }

 private:
  pointer value_;
};

using unique_hkey = unique_any<handles_detail::hkey_traits>;            // RegCloseKey
using unique_handle = unique_any<handles_detail::handle_null_traits>;   // CloseHandle; NULL is invalid (processes, threads, mutexes, events)
using unique_hfile = unique_any<handles_detail::handle_invalid_traits>; // CloseHandle; INVALID_HANDLE_VALUE is invalid (CreateFile, Toolhelp snapshots)
using unique_schandle = unique_any<handles_detail::schandle_traits>;    // CloseServiceHandle
using unique_hmodule = unique_any<handles_detail::hmodule_traits>;      // FreeLibrary
using unique_hfind = unique_any<handles_detail::findfile_traits>;       // FindClose
using unique_hlocal = unique_any<handles_detail::hlocal_traits>;        // LocalFree (memory the system allocated: security descriptors, SDDL texts)
