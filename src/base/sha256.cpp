#include "base/sha256.h"

#include <mbedtls/sha256.h>

#include <vector>

namespace {

static_assert(sizeof(mbedtls_sha256_context) <= 128, "Sha256::context_ is too small");
static_assert(alignof(mbedtls_sha256_context) <= 8, "Sha256::context_ is not aligned enough");

// Bytes of one read while hashing a file.
constexpr DWORD kReadChunkBytes = 64 * 1024;
constexpr size_t kHexDigits = 2 * std::tuple_size_v<Sha256Digest>;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Sha256::Sha256() {
  auto* ctx = reinterpret_cast<mbedtls_sha256_context*>(context_);
  mbedtls_sha256_init(ctx);
  mbedtls_sha256_starts_ret(ctx, 0);
}

Sha256::~Sha256() { mbedtls_sha256_free(reinterpret_cast<mbedtls_sha256_context*>(context_)); }

void Sha256::Update(const void* data, size_t size) {
  mbedtls_sha256_update_ret(reinterpret_cast<mbedtls_sha256_context*>(context_),
                            static_cast<const unsigned char*>(data), size);
}

Sha256Digest Sha256::Finish() {
  auto* ctx = reinterpret_cast<mbedtls_sha256_context*>(context_);
  Sha256Digest digest{};
  mbedtls_sha256_finish_ret(ctx, digest.data());
  mbedtls_sha256_starts_ret(ctx, 0);
  return digest;
}

std::string Sha256Hex(const Sha256Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(kHexDigits);
  for (unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

std::string FormatVerifiedHash(const Sha256Digest& digest) {
  return kVerifiedHashPrefix + Sha256Hex(digest);
}

bool ParseVerifiedHash(const std::string& hash, Sha256Digest& digest) {
  const size_t prefix = sizeof(kVerifiedHashPrefix) - 1;
  if (hash.size() != prefix + kHexDigits || hash.compare(0, prefix, kVerifiedHashPrefix) != 0)
    return false;
  Sha256Digest parsed{};
  for (size_t i = 0; i < parsed.size(); ++i) {
    const int high = HexValue(hash[prefix + 2 * i]);
    const int low = HexValue(hash[prefix + 2 * i + 1]);
    if (high < 0 || low < 0) return false;
    parsed[i] = static_cast<unsigned char>(high << 4 | low);
  }
  digest = parsed;
  return true;
}

bool HashOpenFile(HANDLE file, Sha256Digest& digest, DWORD& error) {
  std::vector<unsigned char> buffer(kReadChunkBytes);
  Sha256 hash;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), kReadChunkBytes, &got, nullptr)) {
      error = GetLastError();
      return false;
    }
    if (got == 0) break;
    hash.Update(buffer.data(), got);
  }
  digest = hash.Finish();
  return true;
}

bool OpenSharedForReading(const std::string& path, unique_hfile& file, DWORD& error) {
  file.reset(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    error = GetLastError();
    return false;
  }
  return true;
}

bool HashFile(const std::string& path, Sha256Digest& digest, DWORD& error) {
  unique_hfile file;
  return OpenSharedForReading(path, file, error) && HashOpenFile(file.get(), digest, error);
}
