// Little-endian byte writing and bounds-checked reading.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kavosim {

// Integers go in as their bytes lie in memory, which is little-endian on Windows: U16(0x1234)
// appends 34 12. Neither Raw nor Bytes adds a length, so the caller writes one where the reader
// needs it.
class ByteWriter {
 public:
  void U8(uint8_t v) { s_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Raw(&v, 2); }
  void U32(uint32_t v) { Raw(&v, 4); }
  void U64(uint64_t v) { Raw(&v, 8); }
  void Raw(const void* p, size_t n) {
    if (n) s_.append(static_cast<const char*>(p), n);
  }
  void Bytes(const std::string& b) { s_ += b; }
  std::string& Str() { return s_; }

 private:
  std::string s_;
};

// Borrows the memory and copies nothing up front, so the buffer or string must outlive the reader.
// Every read keeps pos_ at or below n_, and a refused read leaves the position unchanged.
class ByteReader {
 public:
  ByteReader(const void* p, size_t n) : p_(static_cast<const unsigned char*>(p)), n_(n) {}
  explicit ByteReader(const std::string& s) : ByteReader(s.data(), s.size()) {}
  bool U8(uint8_t* v) { return Raw(v, 1); }
  bool U16(uint16_t* v) { return Raw(v, 2); }
  bool U32(uint32_t* v) { return Raw(v, 4); }
  bool U64(uint64_t* v) { return Raw(v, 8); }
  bool Raw(void* out, size_t n) {
    // Subtracting cannot wrap, while pos_ + n could for a huge n. With 10 bytes and pos_ at 8,
    // asking for 4 fails because only 2 are left.
    if (n > n_ - pos_) return false;
    if (n) std::memcpy(out, p_ + pos_, n);
    pos_ += n;
    return true;
  }
  bool Bytes(size_t n, std::string* out) {
    if (n > n_ - pos_) return false;
    out->assign(reinterpret_cast<const char*>(p_ + pos_), n);
    pos_ += n;
    return true;
  }
  bool Skip(size_t n) {
    if (n > n_ - pos_) return false;
    pos_ += n;
    return true;
  }
  const unsigned char* Here() const { return p_ + pos_; }
  size_t Left() const { return n_ - pos_; }
  std::string Rest() const { return std::string(reinterpret_cast<const char*>(p_ + pos_), n_ - pos_); }

 private:
  const unsigned char* p_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace kavosim
