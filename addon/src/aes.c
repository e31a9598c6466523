/*
 * Expands AES keys and runs IGE and counter mode through the processor's AES instructions.
 * aes_schedule_build flattens the round keys into a byte schedule that aes_ctr_run loads back
 * later, while aes_ige_run expands its key anew on each call. Counter mode keeps its position in
 * the caller's state, so successive calls continue one keystream however the data is cut up; IGE
 * hands back no chaining values.
 */
#pragma GCC target("aes,sse2")

#include "aes.h"

#include <string.h>
#include <wmmintrin.h>

#include "wipe.h"

/* Round keys in the order the chosen direction uses them, aligned for the
 * round instructions, then the round count. */
typedef struct {
  __m128i key[15];
  uint32_t rounds;
} aes_round_keys;

static int aes_key_length_ok(size_t key_len) { return key_len == 16 || key_len == 24 || key_len == 32; }

/* The S-box of each byte through AESENCLAST: with the word in all four
 * columns ShiftRows moves nothing, and a zero round key adds nothing. */
static uint32_t aes_sub_word(uint32_t word) {
  __m128i v = _mm_aesenclast_si128(_mm_set1_epi32((int)word), _mm_setzero_si128());
  return (uint32_t)_mm_cvtsi128_si32(v);
}

/* FIPS-197 key expansion into `w` (words little-endian, so the first byte of
 * a word is its low byte); answers Nr. No branch depends on key bytes. */
static uint32_t aes_expand_words(const uint8_t *key, size_t key_len, uint32_t w[60]) {
  const uint32_t nk = (uint32_t)(key_len / 4);
  /* Keys of 16, 24 and 32 bytes give 10, 12 and 14 rounds, and so 44, 52 and 60 words; the last
     fills w exactly. */
  const uint32_t nr = nk + 6;
  memcpy(w, key, key_len);
  uint32_t rc = 0x01;
  for (uint32_t i = nk; i < 4 * (nr + 1); ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      temp = aes_sub_word((temp >> 8) | (temp << 24)) ^ rc;
      /* Doubles rc in the AES field without a branch: 0x80 shifts to 0x100, and the XOR with 0x11B
         leaves 0x1B. */
      rc = (rc << 1) ^ ((rc >> 7) * 0x11Bu);
    } else if (nk == 8 && i % nk == 4) {
      temp = aes_sub_word(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
  return nr;
}

int aes_schedule_build(const uint8_t *key, size_t key_len, uint8_t *schedule) {
  if (!aes_key_length_ok(key_len)) return 1;
  uint32_t w[60];
  aes_round_keys record;
  const uint32_t nr = aes_expand_words(key, key_len, w);
  for (uint32_t i = 0; i <= nr; ++i) record.key[i] = _mm_loadu_si128((const __m128i *)&w[4 * i]);
  record.rounds = nr;
  wipe_bytes(w, sizeof w);
  /* The schedule is written only after the key has been read in full, which is what lets the two
     overlap. */
  for (uint32_t i = 0; i <= nr; ++i) _mm_storeu_si128((__m128i *)(schedule + 16 * i), record.key[i]);
  schedule[240] = (uint8_t)nr;
  wipe_bytes(&record, sizeof record);
  return 0;
}

int32_t aes_ige_run(const uint8_t *key, size_t key_len, const uint8_t *iv, const uint8_t *in, uint8_t *out, size_t len,
                    int32_t direction) {
  if ((len & 15u) != 0) return 1;
  if (!aes_key_length_ok(key_len)) return 1;

  uint32_t w[60];
  aes_round_keys record;
  const uint32_t nr = aes_expand_words(key, key_len, w);
  if (direction == 0) {
    for (uint32_t j = 0; j <= nr; ++j) record.key[j] = _mm_loadu_si128((const __m128i *)&w[4 * j]);
  } else {
    for (uint32_t j = 0; j <= nr; ++j) record.key[j] = _mm_loadu_si128((const __m128i *)&w[4 * (nr - j)]);
    /* AESDEC expects the inner round keys passed through InvMixColumns; the first and last are
       used as they are. */
    for (uint32_t j = 1; j < nr; ++j) record.key[j] = _mm_aesimc_si128(record.key[j]);
  }
  record.rounds = nr;
  wipe_bytes(w, sizeof w);

  if (len != 0) {
    const __m128i c0 = _mm_loadu_si128((const __m128i *)iv);
    const __m128i p0 = _mm_loadu_si128((const __m128i *)(iv + 16));
    /* Each output is cipher(in ^ previous out) ^ previous in. The IV holds the ciphertext half
       first, so decryption swaps the halves and shares the loop. */
    __m128i prev_out = direction == 0 ? c0 : p0;
    __m128i prev_in = direction == 0 ? p0 : c0;
    for (size_t off = 0; off < len; off += 16) {
      const __m128i block = _mm_loadu_si128((const __m128i *)(in + off));
      __m128i x = _mm_xor_si128(_mm_xor_si128(block, prev_out), record.key[0]);
      if (direction == 0) {
        for (uint32_t r = 1; r < nr; ++r) x = _mm_aesenc_si128(x, record.key[r]);
        x = _mm_aesenclast_si128(x, record.key[nr]);
      } else {
        for (uint32_t r = 1; r < nr; ++r) x = _mm_aesdec_si128(x, record.key[r]);
        x = _mm_aesdeclast_si128(x, record.key[nr]);
      }
      x = _mm_xor_si128(x, prev_in);
      _mm_storeu_si128((__m128i *)(out + off), x);
      /* block was loaded before the store, so it is still the original input when out equals in. */
      prev_in = block;
      prev_out = x;
    }
  }
  wipe_bytes(&record, sizeof record);
  return 0;
}

static uint64_t load_be64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

static void store_be64(uint8_t *p, uint64_t v) {
  v = __builtin_bswap64(v);
  memcpy(p, &v, sizeof v);
}

/* The counter as a big-endian block: the high half's bytes come first. */
static __m128i ctr_block(uint64_t hi, uint64_t lo) {
  /* The intrinsic takes the upper lane first, so hi is passed last to land in the lower lane, the
     first eight bytes in memory. */
  return _mm_set_epi64x((long long)__builtin_bswap64(lo), (long long)__builtin_bswap64(hi));
}

static void ctr_increment(uint64_t *hi, uint64_t *lo) {
  *lo += 1;
  *hi += (uint64_t)(*lo == 0);
}

static __m128i aes_encrypt_block(const aes_round_keys *keys, uint32_t nr, __m128i x) {
  x = _mm_xor_si128(x, keys->key[0]);
  for (uint32_t r = 1; r < nr; ++r) x = _mm_aesenc_si128(x, keys->key[r]);
  return _mm_aesenclast_si128(x, keys->key[nr]);
}

int32_t aes_ctr_run(const uint8_t *schedule, uint8_t *state, const uint8_t *in, uint8_t *out, uint64_t len) {
  uint32_t used = state[32];
  const uint32_t nr = schedule[240];
  /* A count of 16 means the stored block is spent; 0 means all of it is still to be used. */
  if (used > 16) return 1;
  if (nr != 10 && nr != 12 && nr != 14) return 1;

  uint64_t hi = load_be64(state);
  uint64_t lo = load_be64(state + 8);
  aes_round_keys keys;
  __m128i blocks[8];
  for (uint32_t i = 0; i <= nr; ++i) keys.key[i] = _mm_loadu_si128((const __m128i *)(schedule + 16 * i));
  keys.rounds = nr;

  uint64_t pos = 0;
  if (len > 0 && used < 16) {
    /* Leftover keystream goes first. With used = 10 and len = 20, six bytes are taken here and the
       other 14 come from a new block below, leaving used = 14. */
    uint64_t n = 16 - used;
    if (n > len) n = len;
    for (uint64_t j = 0; j < n; ++j) out[j] = in[j] ^ state[16 + used + j];
    used += (uint32_t)n;
    pos = n;
  }

  /* Eight independent blocks pass through each round together, so the instructions overlap in the
     pipeline. pos never exceeds len, so the subtraction cannot wrap. */
  while (len - pos >= 128) {
    for (int k = 0; k < 8; ++k) {
      blocks[k] = _mm_xor_si128(ctr_block(hi, lo), keys.key[0]);
      ctr_increment(&hi, &lo);
    }
    for (uint32_t r = 1; r < nr; ++r)
      for (int k = 0; k < 8; ++k) blocks[k] = _mm_aesenc_si128(blocks[k], keys.key[r]);
    for (int k = 0; k < 8; ++k) blocks[k] = _mm_aesenclast_si128(blocks[k], keys.key[nr]);
    for (int k = 0; k < 8; ++k) {
      const __m128i data = _mm_loadu_si128((const __m128i *)(in + pos + 16 * k));
      _mm_storeu_si128((__m128i *)(out + pos + 16 * k), _mm_xor_si128(data, blocks[k]));
    }
    pos += 128;
  }

  while (len - pos >= 16) {
    const __m128i stream = aes_encrypt_block(&keys, nr, ctr_block(hi, lo));
    ctr_increment(&hi, &lo);
    const __m128i data = _mm_loadu_si128((const __m128i *)(in + pos));
    _mm_storeu_si128((__m128i *)(out + pos), _mm_xor_si128(data, stream));
    pos += 16;
  }

  if (len > pos) {
    const uint64_t rest = len - pos;
    const __m128i stream = aes_encrypt_block(&keys, nr, ctr_block(hi, lo));
    ctr_increment(&hi, &lo);
    /* The whole block is kept, since the next call continues with the bytes this one leaves over;
       the counter has already moved past it. */
    _mm_storeu_si128((__m128i *)(state + 16), stream);
    for (uint64_t j = 0; j < rest; ++j) out[pos + j] = in[pos + j] ^ state[16 + j];
    used = (uint32_t)rest;
  }

  store_be64(state, hi);
  store_be64(state + 8, lo);
  state[32] = (uint8_t)used;
  wipe_bytes(&keys, sizeof keys);
  wipe_bytes(blocks, sizeof blocks);
  return 0;
}
