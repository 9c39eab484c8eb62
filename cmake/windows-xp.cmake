# What the shipped binaries need to load on Windows XP SP2 and Server 2003.
#
# The posix thread model's runtime (winpthreads, pulled in by libstdc++'s
# exception and static-initialisation locks and by libgcc's unwinder) imports
# GetTickCount64, which XP lacks. pw_win32_runtime(target) links a target with
# the win32 model's runtime instead. The objects stay the same: the product code
# uses no threading of the C++ library, and a posix-model reference (pthread_*)
# left in it fails this link, since the win32 model links no winpthreads.
find_program(PW_CXX_WIN32_PATH NAMES ${PW_CXX_WIN32} REQUIRED)
set(_launcher ${CMAKE_BINARY_DIR}/link-win32-runtime)
file(WRITE ${_launcher} "#!/bin/sh\n# the link command with the win32 thread model's driver in place of the first word\nshift\nexec '${PW_CXX_WIN32_PATH}' \"$@\"\n")
file(CHMOD ${_launcher} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(PW_WIN32_RUNTIME_LAUNCHER ${_launcher})

function(pw_win32_runtime target)
  set_target_properties(${target} PROPERTIES CXX_LINKER_LAUNCHER ${PW_WIN32_RUNTIME_LAUNCHER})
endfunction()

# Declarations as Windows XP has them (a Vista-only function fails to compile),
# for the product code under src/; the rest of the tree builds against 7.
set(PW_DEFINITIONS_XP _WIN32_WINNT=0x0501 WINVER=0x0501)
set(PW_DEFINITIONS_NEWER _WIN32_WINNT=0x0601 WINVER=0x0601)
