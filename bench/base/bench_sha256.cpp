// bench_sha256: SHA-256 of a 64 MB file, as Install hashes an archive
// (HashFile: reads of 64 KiB through a handle shared with readers only),
// against its floor, a plain read of the same file in the same chunks.
// Rounds are interleaved, the order changing every round; printed: MB/s of
// each and hashing / plain read, as median and minimum over the rounds.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/figures.h"

namespace {

constexpr size_t kFileBytes = 64u * 1024 * 1024;
constexpr DWORD kChunk = 64 * 1024;

double Maximum(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

bool PlainRead(const std::string& path) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  std::vector<unsigned char> buffer(kChunk);
  DWORD got = 0;
  size_t total = 0;
  while (ReadFile(f, buffer.data(), kChunk, &got, nullptr) && got > 0) total += got;
  CloseHandle(f);
  return total == kFileBytes;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 3) rounds = 3;
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  const std::string path = std::string(temp) + "pw-bench-sha256-" + std::to_string(GetCurrentProcessId()) + ".bin";
  {
    std::vector<unsigned char> block(1024 * 1024);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>((i * 2654435761u) >> 11);
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      std::printf("cannot write %s\n", path.c_str());
      return 1;
    }
    for (size_t done = 0; done < kFileBytes; done += block.size()) {
      DWORD written = 0;
      block[0] = static_cast<unsigned char>(done >> 20);
      WriteFile(f, block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
    }
    CloseHandle(f);
  }
  const double mb = static_cast<double>(kFileBytes) / (1024 * 1024);
  std::vector<double> readRate, hashRate, ratio;
  int status = 0;
  // One warm-up of each, so that both find the file in the cache.
  Sha256Digest digest{};
  DWORD error = 0;
  if (!PlainRead(path) || !HashFile(path, digest, error)) status = 1;
  for (int round = 0; status == 0 && round < rounds; ++round) {
    double readS = 0, hashS = 0;
    for (int turn = 0; turn < 2; ++turn) {
      const bool hashTurn = (turn == 0) == (round % 2 == 0);
      const double t0 = Seconds();
      const bool ok = hashTurn ? HashFile(path, digest, error) : PlainRead(path);
      const double s = Seconds() - t0;
      if (!ok) status = 1;
      (hashTurn ? hashS : readS) = s;
    }
    readRate.push_back(mb / readS);
    hashRate.push_back(mb / hashS);
    ratio.push_back(hashS / readS);
  }
  DeleteFileA(path.c_str());
  if (status != 0) {
    std::printf("reading or hashing the file failed\n");
    return status;
  }
  std::printf("SHA-256 of a %.0f MB file, %d interleaved rounds (median / minimum):\n", mb, rounds);
  std::printf("  plain read   %8.1f / %8.1f MB/s (best %8.1f)\n", Median(readRate), Minimum(readRate),
              Maximum(readRate));
  std::printf("  HashFile     %8.1f / %8.1f MB/s (best %8.1f)\n", Median(hashRate), Minimum(hashRate),
              Maximum(hashRate));
  std::printf("  hash time / read time %6.2f / %6.2f\n", Median(ratio), Minimum(ratio));
  std::printf("  a 1 MB archive costs about %.1f ms to verify\n", 1000.0 / Median(hashRate));
  return 0;
}
