// An output buffer with guard bytes on both sides, for calls that take a
// buffer and a size: the test sees what was written and whether anything was
// written outside.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

struct Guarded {
  explicit Guarded(size_t size) : bytes(size + 32, '#'), size(size) {}
  char* data() { return bytes.data() + 16; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < 16; ++i)
      if (bytes[i] != '#' || bytes[16 + size + i] != '#') return false;
    return true;
  }
  std::string Content() const { return std::string(bytes.data() + 16, size); }
  std::vector<char> bytes;
  size_t size;
};

}  // namespace testsupport
