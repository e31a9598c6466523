/* Constant-time check of the cores under valgrind's memcheck: the AES keys
 * and the X25519 scalar (and, in a second pass, the point) are marked
 * undefined, so memcheck reports any branch or memory address that depends
 * on them. Run by scripts/valgrind-addon.sh; exits non-zero on a mismatch,
 * and valgrind's --error-exitcode turns any report into a failure. */
#include <stdio.h>
#include <string.h>
#include <valgrind/memcheck.h>

#include "aes.h"
#include "x25519.h"

static void fill(uint8_t *p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i) p[i] = (uint8_t)(seed + 37 * i + (i >> 3));
}

/* Runs CTR over `len` bytes in two calls, from a fresh state. */
static void ctr_two_calls(const uint8_t *schedule, uint8_t *out, const uint8_t *in, size_t len, size_t split) {
  uint8_t state[AES_CTR_STATE_BYTES];
  memset(state, 0xFF, 16);
  state[32] = 16;
  if (aes_ctr_run(schedule, state, in, out, split) != 0 ||
      aes_ctr_run(schedule, state, in + split, out + split, len - split) != 0)
    fprintf(stderr, "aes_ctr_run refused\n");
}

static int check_aes(void) {
  static const size_t key_lengths[] = {16, 24, 32};
  uint8_t in[300], secret_out[300], public_out[300], iv[32];
  fill(in, sizeof in, 1);
  fill(iv, sizeof iv, 2);
  int mismatches = 0;
  for (size_t k = 0; k < 3; ++k) {
    uint8_t key[32], schedule[AES_SCHEDULE_BYTES], public_schedule[AES_SCHEDULE_BYTES];
    fill(key, sizeof key, (uint8_t)(3 + k));
    aes_schedule_build(key, key_lengths[k], public_schedule);
    ctr_two_calls(public_schedule, public_out, in, sizeof in, 133);

    VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
    aes_schedule_build(key, key_lengths[k], schedule);
    ctr_two_calls(schedule, secret_out, in, sizeof in, 133);
    VALGRIND_MAKE_MEM_DEFINED(secret_out, sizeof secret_out);
    mismatches += memcmp(secret_out, public_out, sizeof in) != 0;

    for (int direction = 0; direction < 2; ++direction) {
      VALGRIND_MAKE_MEM_DEFINED(key, sizeof key);
      aes_ige_run(key, key_lengths[k], iv, in, public_out, 288, direction);
      VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
      aes_ige_run(key, key_lengths[k], iv, in, secret_out, 288, direction);
      VALGRIND_MAKE_MEM_DEFINED(secret_out, 288);
      mismatches += memcmp(secret_out, public_out, 288) != 0;
    }
  }
  return mismatches;
}

static int check_x25519(void) {
  int mismatches = 0;
  for (int pass = 0; pass < 2; ++pass) {
    uint8_t scalar[32], point[32], secret_out[32], public_out[32];
    fill(scalar, sizeof scalar, (uint8_t)(40 + pass));
    fill(point, sizeof point, (uint8_t)(90 + pass));
    x25519_compute(public_out, scalar, point);
    VALGRIND_MAKE_MEM_UNDEFINED(scalar, sizeof scalar);
    if (pass == 1) VALGRIND_MAKE_MEM_UNDEFINED(point, sizeof point);
    x25519_compute(secret_out, scalar, point);
    VALGRIND_MAKE_MEM_DEFINED(secret_out, sizeof secret_out);
    mismatches += memcmp(secret_out, public_out, sizeof secret_out) != 0;
  }
  return mismatches;
}

int main(void) {
  const int mismatches = check_aes() + check_x25519();
  if (mismatches != 0) {
    fprintf(stderr, "%d results differ between secret and public runs\n", mismatches);
    return 2;
  }
  fprintf(stderr,
          "aes_schedule_build, aes_ctr_run, aes_ige_run and x25519_compute ran on "
          "undefined secrets\n");
  return 0;
}
