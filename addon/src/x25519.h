#ifndef NOMVEX_X25519_H
#define NOMVEX_X25519_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* X25519 of RFC 7748. Scalar and point are read whole before `out` is
 * written, so `out` may share memory with either. */
void x25519_compute(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);

#ifdef __cplusplus
}
#endif

#endif
