/*
 * Computes modulo 2^255 - 19 on five-limb elements, from decoding 32 bytes to encoding the unique
 * reduced result. Products are summed in 128-bit accumulators and brought back to about 51 bits
 * per limb by carrying, while addition and subtraction skip the carry and rely on a following
 * multiplication to shrink the limbs. Only field_encode reduces a value fully, so limbs must not
 * be compared before it.
 */
#include "field.h"

#include <string.h>

#include "wipe.h"

__extension__ typedef unsigned __int128 u128;

#define LIMB_MASK ((uint64_t)0x7ffffffffffff)

/* Carries the five accumulators upwards and folds the top carry back into
 * limb 0 (2^255 = 19 mod p); the fold's own carry stops in limb 1. */
static void field_carry(field_elem *out, u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  /* The casts lose nothing while each accumulator stays below 2^115. With input limbs below 2^54,
     the largest sum in field_mul is 77 * 2^108, which fits. */
  t1 += (uint64_t)(t0 >> 51);
  t2 += (uint64_t)(t1 >> 51);
  t3 += (uint64_t)(t2 >> 51);
  t4 += (uint64_t)(t3 >> 51);
  const uint64_t c4 = (uint64_t)(t4 >> 51);
  const u128 x = (u128)19 * c4 + ((uint64_t)t0 & LIMB_MASK);
  out->v[0] = (uint64_t)x & LIMB_MASK;
  out->v[1] = ((uint64_t)t1 & LIMB_MASK) + (uint64_t)(x >> 51);
  out->v[2] = (uint64_t)t2 & LIMB_MASK;
  out->v[3] = (uint64_t)t3 & LIMB_MASK;
  out->v[4] = (uint64_t)t4 & LIMB_MASK;
}

void field_mul(field_elem *out, const field_elem *a, const field_elem *b) {
  /* All limbs are read before out is written, so out may be the same element as a or b. */
  const uint64_t a0 = a->v[0], a1 = a->v[1], a2 = a->v[2], a3 = a->v[3], a4 = a->v[4];
  const uint64_t b0 = b->v[0], b1 = b->v[1], b2 = b->v[2], b3 = b->v[3], b4 = b->v[4];
  /* A product whose limb numbers add up to 5 or more has passed 2^255 and wraps round with a
     factor of 19: a1 * b4 has weight 2^255 and enters t0 as a1 * s4. */
  const uint64_t s1 = 19 * b1, s2 = 19 * b2, s3 = 19 * b3, s4 = 19 * b4;
  const u128 t0 = (u128)a0 * b0 + (u128)a1 * s4 + (u128)a2 * s3 + (u128)a3 * s2 + (u128)a4 * s1;
  const u128 t1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * s4 + (u128)a3 * s3 + (u128)a4 * s2;
  const u128 t2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * s4 + (u128)a4 * s3;
  const u128 t3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * s4;
  const u128 t4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
  field_carry(out, t0, t1, t2, t3, t4);
}

void field_sqr(field_elem *out, const field_elem *a) {
  const uint64_t a0 = a->v[0], a1 = a->v[1], a2 = a->v[2], a3 = a->v[3], a4 = a->v[4];
  /* Equal cross products are taken once and doubled, which needs 15 multiplications where
     field_mul needs 25: a1 * a4 and a4 * a1 become d1 * s4. */
  const uint64_t d0 = 2 * a0, d1 = 2 * a1, d2 = 2 * a2, s3 = 19 * a3, s4 = 19 * a4;
  const u128 t0 = (u128)a0 * a0 + (u128)d2 * s3 + (u128)d1 * s4;
  const u128 t1 = (u128)d0 * a1 + (u128)a3 * s3 + (u128)d2 * s4;
  const u128 t2 = (u128)d0 * a2 + (u128)a1 * a1 + (u128)(2 * a3) * s4;
  const u128 t3 = (u128)d0 * a3 + (u128)d1 * a2 + (u128)a4 * s4;
  const u128 t4 = (u128)d0 * a4 + (u128)d1 * a3 + (u128)a2 * a2;
  field_carry(out, t0, t1, t2, t3, t4);
}

void field_add(field_elem *out, const field_elem *a, const field_elem *b) {
  for (int i = 0; i < 5; ++i) out->v[i] = a->v[i] + b->v[i];
}

void field_sub(field_elem *out, const field_elem *a, const field_elem *b) {
  /* The limbs of 2p, namely 2^52 - 38 and four times 2^52 - 2. Adding them leaves the value
     unchanged mod p and keeps every limb from wrapping below zero, provided no limb of b exceeds
     its counterpart here. */
  static const uint64_t two_p[5] = {0xfffffffffffdaULL, 0xffffffffffffeULL, 0xffffffffffffeULL, 0xffffffffffffeULL,
                                    0xffffffffffffeULL};
  for (int i = 0; i < 5; ++i) out->v[i] = (a->v[i] + two_p[i]) - b->v[i];
}

void field_mul_a24(field_elem *out, const field_elem *a) {
  u128 m[5];
  for (int i = 0; i < 5; ++i) m[i] = (u128)a->v[i] * 121665u;
  const uint64_t c0 = (uint64_t)(m[0] >> 51);
  const u128 u1 = m[1] + c0;
  const u128 u2 = m[2] + (uint64_t)(u1 >> 51);
  const u128 u3 = m[3] + (uint64_t)(u2 >> 51);
  const u128 u4 = m[4] + (uint64_t)(u3 >> 51);
  const uint64_t c4 = (uint64_t)(u4 >> 51);
  /* The multiplier has only 17 bits, so with limbs below 2^54 c4 stays under 2^21 and this fold
     fits in 64 bits. */
  const uint64_t x = 19 * c4 + ((uint64_t)m[0] & LIMB_MASK);
  out->v[0] = x & LIMB_MASK;
  out->v[1] = ((uint64_t)u1 & LIMB_MASK) + (x >> 51);
  out->v[2] = (uint64_t)u2 & LIMB_MASK;
  out->v[3] = (uint64_t)u3 & LIMB_MASK;
  out->v[4] = (uint64_t)u4 & LIMB_MASK;
  wipe_bytes(m, sizeof m);
}

static uint64_t load_le64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

void field_decode(field_elem *out, const uint8_t in[32]) {
  const uint64_t n0 = load_le64(in), n1 = load_le64(in + 8), n2 = load_le64(in + 16), n3 = load_le64(in + 24);
  out->v[0] = n0 & LIMB_MASK;
  /* Limb 1 starts at bit 51: the top 13 bits of n0, then the low 38 bits of n1. */
  out->v[1] = ((n0 >> 51) | (n1 << 13)) & LIMB_MASK;
  out->v[2] = ((n1 >> 38) | (n2 << 26)) & LIMB_MASK;
  out->v[3] = ((n2 >> 25) | (n3 << 39)) & LIMB_MASK;
  /* The mask drops bit 255 of the input. Values from p to 2^255 - 1 are accepted and stay
     unreduced. */
  out->v[4] = (n3 >> 12) & LIMB_MASK;
}

static void field_carry_up(uint64_t h[5]) {
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= LIMB_MASK;
  }
}

static void field_carry_pass(uint64_t h[5]) {
  field_carry_up(h);
  h[0] += 19 * (h[4] >> 51);
  h[4] &= LIMB_MASK;
}

void field_encode(uint8_t out[32], const field_elem *a) {
  uint64_t h[5] = {a->v[0], a->v[1], a->v[2], a->v[3], a->v[4]};
  /* The first pass can leave limb 0 above 51 bits through its fold; the second settles that. The
     value is then below 2^255, so at most one subtraction of p remains. */
  field_carry_pass(h);
  field_carry_pass(h);
  /* q is the carry out of bit 255 of h + 19: 1 exactly when h >= p. */
  uint64_t q = (h[0] + 19) >> 51;
  q = (h[1] + q) >> 51;
  q = (h[2] + q) >> 51;
  q = (h[3] + q) >> 51;
  q = (h[4] + q) >> 51;
  /* Adding 19 and dropping bit 255 subtracts p exactly when q is 1. */
  h[0] += 19 * q;
  field_carry_up(h);
  /* For h = p, the added 19 ripples up to 2^255 and this mask leaves 0. */
  h[4] &= LIMB_MASK;
  const uint64_t w[4] = {h[0] | (h[1] << 51), (h[1] >> 13) | (h[2] << 38), (h[2] >> 26) | (h[3] << 25),
                         (h[3] >> 39) | (h[4] << 12)};
  memcpy(out, w, sizeof w);
}

/* Squares at least once, so times must be 1 or more; the later rounds work in place on out. */
static void field_sqr_times(field_elem *out, const field_elem *a, int times) {
  field_sqr(out, a);
  for (int i = 1; i < times; ++i) field_sqr(out, out);
}

/* Inverts by Fermat's theorem, as z^(p-2), through a fixed chain of squarings and multiplications.
   A zero input gives 0, not an error. */
void field_invert(field_elem *out, const field_elem *z) {
  /* A later power takes the slot of one no longer needed: r holds w2, then
   * r5, r20, r40, r100, r200 and r250; s holds r10 and then r50. z is read
   * before out is written, so the two may be one element. */
  enum { R, W9, W11, T, S };
  field_elem e[5];
  field_sqr(&e[R], z);               /* w2 = z^2 */
  field_sqr_times(&e[T], &e[R], 2);  /* z^8 */
  field_mul(&e[W9], &e[T], z);       /* z^9 */
  field_mul(&e[W11], &e[W9], &e[R]); /* z^11 */
  field_sqr(&e[T], &e[W11]);         /* z^22 */
  field_mul(&e[R], &e[T], &e[W9]);   /* r5 */
  /* Here rN stands for z^(2^N - 1). Five squarings turn r5 into z^(2^10 - 2^5), and multiplying by
     r5 gives r10; the later steps grow the same way. */
  field_sqr_times(&e[T], &e[R], 5);
  field_mul(&e[S], &e[T], &e[R]); /* r10 */
  field_sqr_times(&e[T], &e[S], 10);
  field_mul(&e[R], &e[T], &e[S]); /* r20 */
  field_sqr_times(&e[T], &e[R], 20);
  field_mul(&e[R], &e[T], &e[R]); /* r40 */
  field_sqr_times(&e[T], &e[R], 10);
  field_mul(&e[S], &e[T], &e[S]); /* r50 */
  field_sqr_times(&e[T], &e[S], 50);
  field_mul(&e[R], &e[T], &e[S]); /* r100 */
  field_sqr_times(&e[T], &e[R], 100);
  field_mul(&e[R], &e[T], &e[R]); /* r200 */
  field_sqr_times(&e[T], &e[R], 50);
  field_mul(&e[R], &e[T], &e[S]); /* r250 */
  field_sqr_times(&e[T], &e[R], 5);
  field_mul(out, &e[T], &e[W11]); /* z^(p-2) */
  wipe_bytes(e, sizeof e);
}

void field_cswap(uint64_t swap, field_elem *a1, field_elem *b1, field_elem *a2, field_elem *b2) {
  /* swap must be 0 or 1, giving a mask of all zeros or all ones; another value would exchange only
     some of the bits. */
  const uint64_t mask = 0 - swap;
  for (int i = 0; i < 5; ++i) {
    const uint64_t t = (a1->v[i] ^ b1->v[i]) & mask;
    a1->v[i] ^= t;
    b1->v[i] ^= t;
  }
  for (int i = 0; i < 5; ++i) {
    const uint64_t t = (a2->v[i] ^ b2->v[i]) & mask;
    a2->v[i] ^= t;
    b2->v[i] ^= t;
  }
}
