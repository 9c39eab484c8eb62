# What a shipped binary carries besides its code, and how it is linked so that
# the same sources give the same bytes.
#
# pw_shipped_binary(<target> RESOURCES <file.rc> [MANIFEST <file.manifest.in>])
#   RESOURCES: the target's resource script, compiled by windres (the C
#     preprocessor runs first, so it includes src/base/product_version.h for
#     the version). It sits in an object library of its own: the target's C++
#     warning flags mean nothing to windres.
#   MANIFEST: an application manifest made from the .in file with @PW_VERSION@
#     replaced; the resource script names it by its file name without .in.
# The link leaves the PE header's time stamp out (0), so two builds of one
# commit give the same image.
enable_language(RC)

# The manifest takes the version when CMake runs, so a changed header runs it again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/base/product_version.h)
file(STRINGS ${PROJECT_SOURCE_DIR}/src/base/product_version.h _pw_version_lines
  REGEX "^#define PW_VERSION_(MAJOR|MINOR|BUILD|REVISION) [0-9]+$")
set(PW_VERSION)
foreach(_part MAJOR MINOR BUILD REVISION)
  set(_number)
  foreach(_line ${_pw_version_lines})
    if(_line MATCHES "^#define PW_VERSION_${_part} ([0-9]+)$")
      set(_number ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(_number STREQUAL "")
    message(FATAL_ERROR "src/base/product_version.h defines no PW_VERSION_${_part}")
  endif()
  list(APPEND PW_VERSION ${_number})
endforeach()
list(JOIN PW_VERSION "." PW_VERSION)

function(pw_shipped_binary target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "RESOURCES;MANIFEST" "")
  set(script ${CMAKE_CURRENT_SOURCE_DIR}/${arg_RESOURCES})
  set(depends ${PROJECT_SOURCE_DIR}/src/base/product_version.h ${PROJECT_SOURCE_DIR}/src/base/version_info.rc)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  if(arg_MANIFEST)
    get_filename_component(name ${arg_MANIFEST} NAME)
    string(REGEX REPLACE "\\.in$" "" name ${name})
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${arg_MANIFEST} ${generated}/${name} @ONLY)
    list(APPEND depends ${generated}/${name})
  endif()
  set_source_files_properties(${script} PROPERTIES OBJECT_DEPENDS "${depends}")
  add_library(${target}_resources OBJECT ${script})
  target_include_directories(${target}_resources PRIVATE ${PROJECT_SOURCE_DIR}/src ${generated})
  target_link_libraries(${target} PRIVATE ${target}_resources)
  target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
endfunction()
