// Holds a byte-range lock on a file until it is ended: "append" locks the byte
// that trace-file writers and the trimming use, "all" the whole file.
#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  OVERLAPPED at{};
  DWORD low = 0xFFFFFFFF, high = 0xFFFFFFFF;
  if (std::strcmp(argv[2], "append") == 0) {
    at.Offset = 0xFFFFFFF0;
    at.OffsetHigh = 0x0000000F;
    low = 1;
    high = 0;
  }
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, low, high, &at)) return 4;
  Sleep(INFINITE);
  return 0;
}
