/*
 * Holds the replaceable table of system calls, filled with the real ones.
 */
#include "plugins/wallmend/wallmend.h"

namespace wallmend {

SystemQueries g_systemQueries{&GetVersionExA, &GetSystemDirectoryA};

void RestoreSystemQueries() { g_systemQueries = SystemQueries{&GetVersionExA, &GetSystemDirectoryA}; }

}  // namespace wallmend
