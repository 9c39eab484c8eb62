// Trace hook of the agent-link classes (KavoMessage, KavoPlugIn and the binding
// check). Every method passes its name and its error texts here. The output is
// discarded: nothing reaches the trace log. A sink can be installed to route
// the texts somewhere (tests do).
#pragma once
#include <windows.h>
#include <cstdio>

void KavoTrace(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));

using KavoTraceSink = void (*)(const char* text);
// Installs a sink for the formatted texts; null (the default) discards them.
// Returns the previous sink.
KavoTraceSink SetKavoTraceSink(KavoTraceSink sink);
