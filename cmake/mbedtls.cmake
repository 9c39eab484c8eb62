# SHA-256 of mbedtls, compiled from the Debian source package that
# scripts/setup.sh fetches: the hash and the zeroising helper it calls, built
# with a configuration that enables nothing else.
set(MBEDTLS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/.cache/mbedtls-2.28.3 CACHE PATH "mbedtls source")
if(EXISTS ${MBEDTLS_DIR}/library/sha256.c)
  add_library(mbedtls_sha256 STATIC ${MBEDTLS_DIR}/library/sha256.c ${MBEDTLS_DIR}/library/platform_util.c)
  target_include_directories(mbedtls_sha256 SYSTEM PUBLIC ${MBEDTLS_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/cmake/mbedtls)
  target_compile_definitions(mbedtls_sha256 PUBLIC MBEDTLS_CONFIG_FILE="sha256_only_config.h")
else()
  message(FATAL_ERROR "mbedtls source not found in ${MBEDTLS_DIR}: run scripts/setup.sh")
endif()
