# pugixml, compiled from the Debian source package that scripts/setup.sh fetches.
set(PUGIXML_DIR ${CMAKE_CURRENT_SOURCE_DIR}/.cache/pugixml-1.13 CACHE PATH "pugixml source")
if(EXISTS ${PUGIXML_DIR}/src/pugixml.cpp)
  add_library(pugixml STATIC ${PUGIXML_DIR}/src/pugixml.cpp)
  target_include_directories(pugixml SYSTEM PUBLIC ${PUGIXML_DIR}/src)
else()
  message(FATAL_ERROR "pugixml source not found in ${PUGIXML_DIR}: run scripts/setup.sh")
endif()
