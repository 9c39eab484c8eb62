#include "description/jar_hash.h"

#include <cstdio>

#include "base/sha256.h"
#include "base/utils.h"

bool HashToStoreForJar(const std::string& jarPath, const std::string& given, std::string& stored) {
  Sha256Digest expected{};
  const bool compute = ToLower(given) == kComputeHashWord;
  if (!compute && !ParseVerifiedHash(given, expected)) {
    stored = given;  // an opaque Hash: stored, never checked
    return true;
  }
  Sha256Digest found{};
  DWORD error = 0;
  if (!HashFile(jarPath, found, error)) {
    std::printf("cannot read hotfix jar file to hash it: %s (error %lu)\n", jarPath.c_str(), error);
    std::fflush(stdout);
    return false;
  }
  if (!compute && found != expected) {
    std::printf("hotfix jar file does not match /Hash: %s: expected %s, found %s\n",
                jarPath.c_str(), FormatVerifiedHash(expected).c_str(),
                FormatVerifiedHash(found).c_str());
    std::fflush(stdout);
    return false;
  }
  stored = compute ? FormatVerifiedHash(found) : given;
  std::printf("%s hotfix jar file %s: %s\n", compute ? "hashed" : "verified", jarPath.c_str(),
              FormatVerifiedHash(found).c_str());
  std::fflush(stdout);
  return true;
}
