// The product's version and the names the three deliverables carry in their
// version resource: the one place they are spelled. Both the C++ code (usage
// text, trace log, the version Config stamps) and the resource scripts
// (windres runs them through the C preprocessor) include it, so it holds
// preprocessor definitions only, apart from the C++ constants at the end.
#pragma once

#define PW_VERSION_MAJOR 8
#define PW_VERSION_MINOR 3
#define PW_VERSION_BUILD 120
#define PW_VERSION_REVISION 0

#define PW_STRINGIZE_(x) #x
#define PW_STRINGIZE(x) PW_STRINGIZE_(x)
// "8.3.120.0": the usage text's and the resources' version
#define PW_VERSION_TEXT                                                                  \
  PW_STRINGIZE(PW_VERSION_MAJOR) "." PW_STRINGIZE(PW_VERSION_MINOR) "." PW_STRINGIZE( \
      PW_VERSION_BUILD) "." PW_STRINGIZE(PW_VERSION_REVISION)
// "8.3.120": the version of a description (major.minor.build)
#define PW_DESCRIPTION_VERSION_TEXT \
  PW_STRINGIZE(PW_VERSION_MAJOR) "." PW_STRINGIZE(PW_VERSION_MINOR) "." PW_STRINGIZE(PW_VERSION_BUILD)

#define PW_COMPANY_NAME "Varnok"
#define PW_PRODUCT_NAME "patchwarden"
#define PW_COPYRIGHT "Copyright (C) Varnok. All rights reserved."

#ifndef RC_INVOKED
inline constexpr int kProductVersionMajor = PW_VERSION_MAJOR;
inline constexpr int kProductVersionMinor = PW_VERSION_MINOR;
inline constexpr int kProductVersionBuild = PW_VERSION_BUILD;
inline constexpr int kProductVersionRevision = PW_VERSION_REVISION;
inline constexpr const char kProductVersionText[] = PW_VERSION_TEXT;
#endif
