/*
 * Multiplies a point's u-coordinate by a scalar with a Montgomery ladder. The point is decoded
 * into field elements, 255 identical ladder steps update two projective points, and one inversion
 * turns the result into bytes. Intermediates live in one record, wiped last.
 */
#include "x25519.h"

#include <string.h>

#include "field.h"
#include "wipe.h"

/* Everything of one computation in one record, so a single wipe covers it. */
typedef struct {
  uint8_t k[32];
  field_elem x1, x2, z2, x3, z3;
  field_elem a, aa, b, bb, e, c, d, da, cb;
} x25519_work;

void x25519_compute(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
  x25519_work w;
  memcpy(w.k, scalar, 32);
  /* Clears bits 0 to 2 and 255 and sets bit 254, making the scalar a multiple of 8 with a fixed
     top bit. */
  w.k[0] &= 248;
  w.k[31] &= 127;
  w.k[31] |= 64;
  field_decode(&w.x1, point);

  memset(&w.x2, 0, sizeof w.x2);
  w.x2.v[0] = 1;
  memset(&w.z2, 0, sizeof w.z2);
  w.x3 = w.x1;
  memset(&w.z3, 0, sizeof w.z3);
  w.z3.v[0] = 1;
  uint64_t swap = 0;

  for (int t = 254; t >= 0; --t) {
    const uint64_t bit = (uint64_t)((w.k[t >> 3] >> (t & 7)) & 1);
    /* Swaps only when the bit changes: bits 1, 1, 0 give swaps 1, 0, 1. */
    swap ^= bit;
    field_cswap(swap, &w.x2, &w.x3, &w.z2, &w.z3);
    swap = bit;

    field_add(&w.a, &w.x2, &w.z2);
    field_sqr(&w.aa, &w.a);
    field_sub(&w.b, &w.x2, &w.z2);
    field_sqr(&w.bb, &w.b);
    field_sub(&w.e, &w.aa, &w.bb);
    field_add(&w.c, &w.x3, &w.z3);
    field_sub(&w.d, &w.x3, &w.z3);
    field_mul(&w.da, &w.d, &w.a);
    field_mul(&w.cb, &w.c, &w.b);
    field_sub(&w.z3, &w.da, &w.cb);
    field_sqr(&w.z3, &w.z3);
    field_mul(&w.z3, &w.z3, &w.x1);
    field_mul(&w.x2, &w.aa, &w.bb);
    field_add(&w.x3, &w.da, &w.cb);
    field_sqr(&w.x3, &w.x3);
    field_mul_a24(&w.z2, &w.e);
    field_add(&w.z2, &w.aa, &w.z2);
    field_mul(&w.z2, &w.z2, &w.e);
  }
  field_cswap(swap, &w.x2, &w.x3, &w.z2, &w.z3);

  field_invert(&w.a, &w.z2);
  field_mul(&w.x2, &w.x2, &w.a);
  field_encode(out, &w.x2);
  wipe_bytes(&w, sizeof w);
}
