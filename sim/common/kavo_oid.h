// Dotted OIDs and their packed form (16-bit count n, then n 32-bit values, little-endian).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavosim {

using OidParts = std::vector<uint32_t>;

// "1.3.6.1" -> {1,3,6,1}. Refuses empty texts, empty components, non-digits and
// components above 0xFFFFFFFF.
bool ParseOid(const std::string& text, OidParts* out);
std::string FormatOid(const OidParts& parts);

// Packed form: exactly 2 + 4n bytes. More than 65535 components cannot be packed.
bool PackOid(const OidParts& parts, std::string* out);
// Reads a packed OID from at most `avail` bytes; `used` gets its size.
bool UnpackOid(const void* data, size_t avail, OidParts* out, size_t* used);

// true when `prefix` equals `oid` or is one of its ancestors.
bool OidHasPrefix(const OidParts& oid, const OidParts& prefix);

}  // namespace kavosim
