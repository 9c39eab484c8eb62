// Texts that pass through buffers of a given size between us and the system
// or a caller: a fixed size is a limit (what does not fit is cut, or refused),
// a size the system tells is asked for, and every text comes out terminated.
// Header-only and bound to system DLLs alone, so that basicmend, which links
// nothing else of ours, uses them too.
#pragma once
#include <windows.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace system_text_detail {

template <typename Char>
bool CopyCut(std::basic_string_view<Char> text, Char* buffer, long long size) {
  if (!buffer || size <= 0) return false;
  const size_t room = static_cast<size_t>(size - 1);
  const size_t n = text.size() < room ? text.size() : room;
  std::char_traits<Char>::copy(buffer, text.data(), n);
  buffer[n] = Char();
  return n == text.size();
}

}  // namespace system_text_detail

// Copies `text` into a buffer of `size` characters: at most size - 1 of them
// and a terminator. A null buffer or a size of 0 or less is left untouched.
// True when the whole text fit.
inline bool CopyToBuffer(std::string_view text, char* buffer, long long size) {
  return system_text_detail::CopyCut(text, buffer, size);
}
inline bool CopyToBuffer(std::wstring_view text, wchar_t* buffer, long long size) {
  return system_text_detail::CopyCut(text, buffer, size);
}

// The value `name` of an open key, read into a buffer of `bytes` bytes
// whatever its type (stored into *type when asked for), taken up to its first
// NUL or the end of what was read: the value need not be a string, nor
// terminated. False, `text` unchanged, when it cannot be read (a value longer
// than the buffer included).
inline bool ReadRegValueText(HKEY key, const char* name, DWORD bytes, std::string& text,
                             DWORD* type = nullptr) {
  std::string buffer(bytes, '\0');
  DWORD size = bytes;
  if (RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
      ERROR_SUCCESS)
    return false;
  if (size > bytes) size = bytes;
  text.assign(buffer.data(), strnlen(buffer.data(), size));
  return true;
}

// The same, into a buffer of the size the value has (a value that grows
// between the two queries cannot be read): no limit but the memory's.
inline bool ReadRegValueText(HKEY key, const char* name, std::string& text, DWORD* type = nullptr) {
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return false;
  try {
    return ReadRegValueText(key, name, size == 0 ? 1 : size, text, type);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Whether ExecutablePath takes a path that the system cut to the buffer.
enum class CutPath { Refused, Kept };
// The running executable's full path as GetModuleFileNameA writes it into a
// buffer of MAX_PATH characters; empty when the call fails. A path that fills
// the buffer was cut by the system: it comes back, cut, only with
// CutPath::Kept (its folder may still be whole).
inline std::string ExecutablePath(CutPath cut = CutPath::Refused) {
  char buffer[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  if (length == 0 || length > MAX_PATH || (length == MAX_PATH && cut == CutPath::Refused)) return {};
  return std::string(buffer, strnlen(buffer, length));
}

// A text that the system writes into a caller's buffer and whose length it
// tells on a call with no buffer (GetTempPathA, GetWindowsDirectoryA,
// GetEnvironmentVariableA): `query(buffer, size)` is asked for the size, then
// into a buffer of that size. Empty when either call fails or the text grew
// in between.
template <typename Query>
std::string SizedText(Query query) {
  const DWORD needed = query(nullptr, 0);
  if (needed == 0) return {};
  std::string buffer(needed + 1, '\0');
  const DWORD n = query(buffer.data(), needed + 1);
  if (n == 0 || n > needed) return {};
  buffer.resize(n);
  return buffer;
}

// A text that the system writes into a caller's buffer and, when the buffer
// is too small, answers with the size it needs (GetSystemDirectoryA,
// GetFullPathNameA): `query(buffer, size)` is asked with `firstSize`
// characters, and once more with the size it asked for. False when the
// system answers 0 or the text still does not fit.
template <typename Query>
bool GrownText(DWORD firstSize, Query query, std::string& text) {
  std::string buffer(firstSize, '\0');
  DWORD n = query(buffer.data(), firstSize);
  if (n >= buffer.size()) {
    buffer.assign(n + 1, '\0');
    n = query(buffer.data(), static_cast<DWORD>(buffer.size()));
  }
  if (n == 0 || n >= buffer.size()) return false;
  buffer.resize(n);
  text = std::move(buffer);
  return true;
}
