/* AES with the processor's AES instructions: key expansion into the 241-byte
 * schedule, IGE over whole blocks and counter mode with a carried state.
 * These routines presuppose the instructions; callers ask cpu.h first. */
#ifndef NOMVEX_AES_H
#define NOMVEX_AES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  AES_SCHEDULE_BYTES = 241,
  AES_IGE_IV_BYTES = 32,
  AES_CTR_STATE_BYTES = 33,
};

/* Writes round keys 0..Nr and Nr at byte 240 of `schedule`; 1 (nothing read
 * or written) unless key_len is 16, 24 or 32. Key and schedule may overlap. */
int aes_schedule_build(const uint8_t *key, size_t key_len, uint8_t *schedule);

/* IGE over `len` bytes (a multiple of 16); direction 0 encrypts, any other
 * value decrypts. `out` may equal `in` or begin before it. 1 on a bad length
 * or key length, with nothing read but the lengths and nothing written. */
int32_t aes_ige_run(const uint8_t *key, size_t key_len, const uint8_t *iv, const uint8_t *in, uint8_t *out, size_t len,
                    int32_t direction);

/* Counter mode with a schedule from aes_schedule_build and a 33-byte state
 * (big-endian counter, stored keystream block, used count). 1 when the used
 * count is above 16 or the round count is not 10, 12 or 14. */
int32_t aes_ctr_run(const uint8_t *schedule, uint8_t *state, const uint8_t *in, uint8_t *out, uint64_t len);

#ifdef __cplusplus
}
#endif

#endif
