# Cross compilation for 32-bit Windows with MinGW-w64. Everything compiles with
# the posix thread model (std::thread and std::mutex for the tests and the
# stand-ins); the shipped binaries are linked with the win32 model's runtime
# (PW_CXX_WIN32), whose threading runs on Win32 critical sections and needs
# nothing newer than Windows XP. Both drivers come with g++-mingw-w64-i686.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER   i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(PW_CXX_WIN32       i686-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER  i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
