/* mbedtls configuration of this build: the SHA-256 module alone.
 * mbedtls's own configuration check is left out: on Windows it asks for the
 * platform module (its snprintf), which the hash neither uses nor builds. */
#ifndef PW_MBEDTLS_SHA256_ONLY_CONFIG_H
#define PW_MBEDTLS_SHA256_ONLY_CONFIG_H

#define MBEDTLS_SHA256_C

#endif
