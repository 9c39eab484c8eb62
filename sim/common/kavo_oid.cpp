/*
 * Converts OIDs between dotted text, a vector of 32-bit components and the packed byte form, and
 * compares them by ancestry. The parsing, packing and unpacking functions build their result in a
 * local and move it out at the end, so a failed call leaves the caller's output as it was.
 */
#include "kavo_oid.h"

#include <cstring>

namespace kavosim {

bool ParseOid(const std::string& text, OidParts* out) {
  OidParts parts;
  if (text.empty()) return false;
  uint64_t cur = 0;
  bool digits = false;
  for (char c : text) {
    if (c == '.') {
      if (!digits) return false;
      parts.push_back(static_cast<uint32_t>(cur));
      cur = 0;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      cur = cur * 10 + static_cast<uint64_t>(c - '0');
      // Testing after each digit keeps cur within 32 bits before the next multiplication, so the
      // 64-bit value cannot wrap. 4294967296 is refused at its last digit.
      if (cur > 0xFFFFFFFFull) return false;
      digits = true;
    } else {
      return false;
    }
  }
  // Catches a trailing dot: "1.3." ends with no digit since the last separator.
  if (!digits) return false;
  parts.push_back(static_cast<uint32_t>(cur));
  *out = std::move(parts);
  return true;
}

std::string FormatOid(const OidParts& parts) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s += '.';
    s += std::to_string(parts[i]);
  }
  return s;
}

bool PackOid(const OidParts& parts, std::string* out) {
  if (parts.size() > 0xFFFF) return false;
  std::string s;
  s.resize(2 + 4 * parts.size());
  auto* p = reinterpret_cast<unsigned char*>(s.data());
  p[0] = static_cast<unsigned char>(parts.size() & 0xFF);
  p[1] = static_cast<unsigned char>(parts.size() >> 8);
  for (size_t i = 0; i < parts.size(); ++i) {
    uint32_t v = parts[i];
    // Shifting fixes the byte order whatever the host: 7193 (0x1C19) becomes 19 1C 00 00.
    for (int b = 0; b < 4; ++b) p[2 + 4 * i + b] = static_cast<unsigned char>(v >> (8 * b));
  }
  *out = std::move(s);
  return true;
}

bool UnpackOid(const void* data, size_t avail, OidParts* out, size_t* used) {
  if (!data || avail < 2) return false;
  const auto* p = static_cast<const unsigned char*>(data);
  size_t n = static_cast<size_t>(p[0]) | (static_cast<size_t>(p[1]) << 8);
  // n is at most 65535, so the size is at most 262142 and cannot overflow even a 32-bit size_t.
  if (avail < 2 + 4 * n) return false;
  OidParts parts(n);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* q = p + 2 + 4 * i;
    parts[i] = static_cast<uint32_t>(q[0]) | (static_cast<uint32_t>(q[1]) << 8) | (static_cast<uint32_t>(q[2]) << 16) |
               (static_cast<uint32_t>(q[3]) << 24);
  }
  *out = std::move(parts);
  if (used) *used = 2 + 4 * n;
  return true;
}

// Compares whole components, so 1.3.6 is no prefix of 1.3.61. An empty prefix matches every OID.
bool OidHasPrefix(const OidParts& oid, const OidParts& prefix) {
  if (prefix.size() > oid.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (oid[i] != prefix[i]) return false;
  return true;
}

}  // namespace kavosim
