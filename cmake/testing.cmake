# GoogleTest from /usr/src/googletest, built with the cross compiler; every test
# executable runs through scripts/wine-run (CMAKE_CROSSCOMPILING_EMULATOR).
enable_testing()
# The emulator knows its build tree, so that test discovery (run by ctest before
# any test's environment applies) uses this tree's Wine prefix.
file(WRITE ${CMAKE_BINARY_DIR}/wine-run
  "#!/bin/sh\nPW_BUILD_DIR='${CMAKE_BINARY_DIR}' exec '${CMAKE_SOURCE_DIR}/scripts/wine-run' \"$@\"\n")
file(CHMOD ${CMAKE_BINARY_DIR}/wine-run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# Makes the prefix ready and starts the persistent wineserver before the first
# test, so that no test's own time limit pays for it (a new prefix, or a start
# on a loaded machine, takes from 20 s to minutes).
add_test(NAME wine.start COMMAND ${CMAKE_BINARY_DIR}/wine-run --start)
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 900)
# Stops the persistent wineserver when a ctest run is over.
add_test(NAME wine.stop COMMAND ${CMAKE_BINARY_DIR}/wine-run --stop)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)

# pw_add_gtest(name SOURCES ... LIBS ... [MACHINE] [TIMEOUT s] [DEPENDS targets...]
#              [TABLES suites...])
#   MACHINE: the tests touch machine-wide state and share one resource lock.
#   DEPENDS: programs the tests start; they are built first and their folder is
#            passed to the tests as PW_BIN_DIR.
#   TABLES:  suites of pure table rows: each suite (and every instantiation of
#            it) runs as one test, SUITE.Table, in one process, instead of one
#            process per row; gtest's output names every row.
function(pw_add_gtest name)
  cmake_parse_arguments(T "MACHINE" "TIMEOUT" "SOURCES;LIBS;DEPENDS;TABLES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${PW_WARNINGS})
  target_link_libraries(${name} PRIVATE testmain gmock testsupport ${T_LIBS})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props FIXTURES_REQUIRED wine TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "PW_BUILD_DIR=${CMAKE_BINARY_DIR};PW_BIN_DIR=${CMAKE_BINARY_DIR}/bin;PW_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_MACHINE)
    list(APPEND props RESOURCE_LOCK machine)
  endif()
  set(tables)
  foreach(suite ${T_TABLES})
    set(rows "${suite}.*:*/${suite}.*")
    list(APPEND tables "${rows}")
    add_test(NAME ${suite}.Table COMMAND ${name} --gtest_filter=${rows})
    set_tests_properties(${suite}.Table PROPERTIES ${props})
  endforeach()
  set(discovery)
  if(tables)
    list(JOIN tables ":" rows)
    set(discovery TEST_FILTER "-${rows}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${discovery}
    PROPERTIES ${props})
endfunction()
