// Update host stand-in. Loads an update plug-in and calls its exports the way
// the update host does around one update:
//
//   iuhost.exe [--size N] [--error-size N] [--flag N] [--steps LIST] [--errors WHEN]
//              PLUGIN INI SECTION
//
//   --size N        buffer size passed to IU_Initialize (default 260)
//   --error-size N  buffer size passed to IU_GetLastError (default 256)
//   --flag N        initial value of the reboot flag (default 0)
//   --steps LIST    comma-separated calls to make, of init, pre, post
//                   (default init,pre,post, always in this order)
//   --errors WHEN   when to call IU_GetLastError: "failures" (default, after
//                   every call that returned 0) or "always" (after every call)
//
// Printed, one line each:
//   IU_Initialize: <result>
//   folder: <text>             the buffer up to its terminator; "(unchanged)"
//                              when not written, "(not terminated)" otherwise
//   IU_PreUpdate: <result>
//   IU_PostUpdate: <result>
//   reboot: <flag>
//   IU_GetLastError: <text>    after every call that returned 0 (or every call)
// Unlike a real host it goes on after a failure, so that every call is seen.
// Exit code: 0 when every call returned non-zero, 1 when one returned 0,
// 2 for a bad command line or a plug-in that cannot be loaded, 3 when a call
// wrote outside the buffer it was given.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/handles.h"

namespace {

using InitializeFn = int(WINAPI*)(const char*, const char*, char*, int);
using PreUpdateFn = int(WINAPI*)(const char*, const char*);
using PostUpdateFn = int(WINAPI*)(const char*, const char*, int*);
using GetLastErrorFn = char*(WINAPI*)(char*, int);

constexpr size_t kGuard = 16;
constexpr char kFill = '#';

// A caller's buffer with guard bytes on both sides.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(int size) : size_(size < 0 ? 0 : static_cast<size_t>(size)), bytes_(size_ + 2 * kGuard, kFill) {}
  char* data() { return bytes_.data() + kGuard; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (bytes_[i] != kFill || bytes_[kGuard + size_ + i] != kFill) return false;
    return true;
  }
  std::string Describe() const {
    const char* p = bytes_.data() + kGuard;
    const void* end = memchr(p, '\0', size_);
    if (end) return std::string(p, static_cast<const char*>(end) - p);
    for (size_t i = 0; i < size_; ++i)
      if (p[i] != kFill) return "(not terminated)";
    return "(unchanged)";
  }

 private:
  size_t size_;
  std::vector<char> bytes_;
};

int Usage() {
  fprintf(stderr,
          "usage: iuhost [--size N] [--error-size N] [--flag N] [--steps init,pre,post] [--errors always|failures]"
          " PLUGIN INI SECTION\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int size = 260;
  int errorSize = 256;
  int flag = 0;
  std::string steps = "init,pre,post";
  bool errorsAlways = false;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (i + 1 >= argc) return Usage();
    std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--size") {
      size = atoi(value);
    } else if (option == "--error-size") {
      errorSize = atoi(value);
    } else if (option == "--flag") {
      flag = atoi(value);
    } else if (option == "--steps") {
      steps = value;
    } else if (option == "--errors" && (std::string(value) == "always" || std::string(value) == "failures")) {
      errorsAlways = std::string(value) == "always";
    } else {
      return Usage();
    }
  }
  if (argc - i != 3) return Usage();
  const char* pluginPath = argv[i];
  const char* ini = argv[i + 1];
  const char* section = argv[i + 2];
  auto wants = [&](const char* step) { return ("," + steps + ",").find(std::string(",") + step + ",") != std::string::npos; };

  unique_hmodule plugin(LoadLibraryA(pluginPath));
  if (!plugin) {
    printf("cannot load plug-in %s: error %lu\n", pluginPath, GetLastError());
    return 2;
  }
  auto initialize = reinterpret_cast<InitializeFn>(reinterpret_cast<void*>(GetProcAddress(plugin.get(), "IU_Initialize")));
  auto preUpdate = reinterpret_cast<PreUpdateFn>(reinterpret_cast<void*>(GetProcAddress(plugin.get(), "IU_PreUpdate")));
  auto postUpdate = reinterpret_cast<PostUpdateFn>(reinterpret_cast<void*>(GetProcAddress(plugin.get(), "IU_PostUpdate")));
  auto getLastError =
      reinterpret_cast<GetLastErrorFn>(reinterpret_cast<void*>(GetProcAddress(plugin.get(), "IU_GetLastError")));
  if (!initialize || !preUpdate || !postUpdate || !getLastError) {
    printf("cannot find the IU_ exports in %s\n", pluginPath);
    return 2;
  }

  bool failed = false;
  bool overrun = false;
  auto reportError = [&] {
    GuardedBuffer text(errorSize);
    getLastError(text.data(), errorSize);
    printf("IU_GetLastError: %s\n", text.Describe().c_str());
    if (!text.GuardsIntact()) overrun = true;
  };

  if (wants("init")) {
    GuardedBuffer folder(size);
    int result = initialize(ini, section, folder.data(), size);
    printf("IU_Initialize: %d\nfolder: %s\n", result, folder.Describe().c_str());
    if (!folder.GuardsIntact()) overrun = true;
    if (result == 0) failed = true;
    if (result == 0 || errorsAlways) reportError();
  }
  if (wants("pre")) {
    int result = preUpdate(ini, section);
    printf("IU_PreUpdate: %d\n", result);
    if (result == 0) failed = true;
    if (result == 0 || errorsAlways) reportError();
  }
  if (wants("post")) {
    int result = postUpdate(ini, section, &flag);
    printf("IU_PostUpdate: %d\nreboot: %d\n", result, flag);
    if (result == 0) failed = true;
    if (result == 0 || errorsAlways) reportError();
  }
  fflush(stdout);
  plugin.reset();
  if (overrun) {
    printf("a call wrote outside its buffer\n");
    return 3;
  }
  return failed ? 1 : 0;
}
