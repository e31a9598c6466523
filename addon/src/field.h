/* Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs (limb 0 least
 * significant), redundant: limbs may exceed 51 bits and values may reach p.
 * Callers keep the bounds: add/sub results feed only mul, sqr or mul_a24,
 * and a subtrahend is always a mul/sqr/mul_a24/decode result. Every
 * operation runs the same instructions on the same memory whatever the
 * values. */
#ifndef NOMVEX_FIELD_H
#define NOMVEX_FIELD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint64_t v[5];
} field_elem;

void field_mul(field_elem *out, const field_elem *a, const field_elem *b);
void field_sqr(field_elem *out, const field_elem *a);
void field_add(field_elem *out, const field_elem *a, const field_elem *b);
void field_sub(field_elem *out, const field_elem *a, const field_elem *b);
void field_mul_a24(field_elem *out, const field_elem *a);
void field_decode(field_elem *out, const uint8_t in[32]);
void field_encode(uint8_t out[32], const field_elem *a);
void field_invert(field_elem *out, const field_elem *z);
void field_cswap(uint64_t swap, field_elem *a1, field_elem *b1, field_elem *a2, field_elem *b2);

#ifdef __cplusplus
}
#endif

#endif
