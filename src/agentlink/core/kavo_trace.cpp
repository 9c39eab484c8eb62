/*
 * Formats trace texts for one process-wide sink that is swapped atomically, and skips the
 * formatting while no sink is set.
 */
#include "agentlink/core/kavo_trace.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
KavoTraceSink g_sink = nullptr;
}

KavoTraceSink SetKavoTraceSink(KavoTraceSink sink) {
  return reinterpret_cast<KavoTraceSink>(
      InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_sink), reinterpret_cast<void*>(sink)));
}

void KavoTrace(const char* format, ...) {
  // Read once, so a sink removed meanwhile cannot turn the call below into a null call.
  KavoTraceSink sink = g_sink;
  if (sink == nullptr) return;  // the normal case: the texts go nowhere
  va_list args;
  va_start(args, format);
  // Measuring the length uses up an argument list, so it gets a copy and args stays usable for the
  // real formatting.
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length >= 0) {
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    sink(text.c_str());
  }
  va_end(args);
}
