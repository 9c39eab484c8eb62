/*
 * Keeps one error code for the whole plug-in, set where a step fails and turned into text for
 * IU_GetLastError.
 */
#include <atomic>

#include "plugins/wallmend/wallmend.h"

namespace wallmend {
namespace {

// Shared by all threads and atomic, so a later store from any thread replaces an earlier code.
std::atomic<uint32_t> g_lastError{kErrorNone};

}  // namespace

uint32_t LastErrorCode() { return g_lastError.load(); }
void SetLastErrorCode(uint32_t code) { g_lastError.store(code); }

const char* ErrorText(uint32_t code) {
  switch (code) {
    case kErrorCopyFailed: return "Failed to copy file.";
    case kErrorSystemFolder: return "Failed to determine system directory.";
    case kErrorCiscoFolder: return "Failed to determine Cisco directory.";
    case kErrorInstallDir: return "Failed to determine Zelmar installation root directory.";
    case kErrorLoadInstkit: return "Failed to load instkit.dll.";
    case kErrorInstkitFunction: return "Failed to load the function in instkit.dll.";
    case kErrorOsVersion: return "Failed to get OS version info.";
    // kErrorNone ends here too.
    default: return "Error information not available.";
  }
}

}  // namespace wallmend
