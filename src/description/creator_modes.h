// The creator modes that fill a multi-fix description at packing time. Both
// print their messages on standard output and return the exit code:
// kExitOk (0) on success, kExitFailure (1) on any failure.
#pragma once
#include "base/cmdline.h"
#include "base/product_version.h"

#include <cstdint>

// The version that Config stamps into the description (major.minor.build).
constexpr const char* kConfigVersion = PW_DESCRIPTION_VERSION_TEXT;

// Add: appends one hotfix entry to the description /ConfigXml, from /Jar,
// /HotFixIni, /Hash and /RebootToBeDefinedByInstall. The description's lock is
// held from reading the list until the list is written.
uint32_t AddMode(const CmdLine& cmdLine);
// Config: writes the description's version, its id (/Hash) and the debug level
// (/DebugLevel, 0 when absent or not a number) into /ConfigXml.
uint32_t ConfigMode(const CmdLine& cmdLine);
