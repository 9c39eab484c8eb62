// SHA-256 of bytes and of files (mbedtls's implementation, which works on
// every Windows the deliverables load on), and the Hash texts that name one.
//
//   Sha256 hash;  hash.Update(data, size);  Sha256Digest d = hash.Finish();
//   if (ParseVerifiedHash("sha256:9f86...", d)) ...   // a hash to be checked
#pragma once
#include <windows.h>

#include <array>
#include <cstddef>
#include <string>

#include "base/handles.h"

using Sha256Digest = std::array<unsigned char, 32>;

// The prefix of a Hash that is checked: "sha256:" and 64 hex digits.
inline constexpr char kVerifiedHashPrefix[] = "sha256:";

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t size);
  // The digest of everything given so far; the object starts over after it.
  Sha256Digest Finish();

 private:
  // mbedtls_sha256_context, kept opaque so that its header stays in sha256.cpp.
  alignas(8) unsigned char context_[128];
};

// 64 lower-case hex digits.
std::string Sha256Hex(const Sha256Digest& digest);
// "sha256:" followed by the digest's hex digits.
std::string FormatVerifiedHash(const Sha256Digest& digest);
// True for "sha256:" followed by exactly 64 hex digits (either case), with the
// digest they give; any other text is no verified hash.
bool ParseVerifiedHash(const std::string& hash, Sha256Digest& digest);

// The digest of an open file from its current position to its end. False,
// with the system's error code, when a read fails.
bool HashOpenFile(HANDLE file, Sha256Digest& digest, DWORD& error);

// Opens a file for reading with sharing that lets other readers in but
// refuses writers and deleting (renaming included) while the handle is held.
// False, with the system's error code, when it cannot be opened.
bool OpenSharedForReading(const std::string& path, unique_hfile& file, DWORD& error);

// The digest of the file at `path`, read through OpenSharedForReading.
bool HashFile(const std::string& path, Sha256Digest& digest, DWORD& error);
