// The AES and X25519 cores against OpenSSL, plus the properties the callers
// rely on: in-place work, chaining across calls, the carried CTR state.
#define OPENSSL_SUPPRESS_DEPRECATED  // AES_ige_encrypt is the IGE reference
#include <gtest/gtest.h>
#include <openssl/aes.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "aes.h"
#include "x25519.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "0a10" gives 10 and 16. A lone last digit is dropped, and a pair
// that does not start with a hex digit makes std::stoi throw.
Bytes hex(const char *text) {
  Bytes out;
  for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  return out;
}

// Takes one generator draw per byte and keeps its low 8 bits. The tests seed the generator with
// constants, so a failing trial number leads back to the same inputs on every run.
Bytes random_bytes(std::mt19937_64 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The reference for both directions. IGE decryption runs the inverse block cipher, so it needs the
// decrypt key schedule, not just a different flag.
Bytes openssl_ige(const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt) {
  AES_KEY k;
  const int bits = static_cast<int>(key.size() * 8);
  if (encrypt)
    AES_set_encrypt_key(key.data(), bits, &k);
  else
    AES_set_decrypt_key(key.data(), bits, &k);
  // OpenSSL writes the chaining value back into the IV it is given, so it gets a copy and the
  // caller's IV stays usable for the next comparison.
  Bytes iv_copy = iv, out(in.size());
  if (!in.empty())
    AES_ige_encrypt(in.data(), out.data(), in.size(), &k, iv_copy.data(), encrypt ? AES_ENCRYPT : AES_DECRYPT);
  return out;
}

// Keystream-applied bytes from OpenSSL's CTR mode (a full 128-bit counter).
Bytes openssl_ctr(const Bytes &key, const Bytes &counter, const Bytes &in) {
  // A key that is neither 16 nor 24 bytes long is taken as 32, so callers must pass one of the
  // three AES lengths.
  const EVP_CIPHER *cipher = key.size() == 16   ? EVP_aes_128_ctr()
                             : key.size() == 24 ? EVP_aes_192_ctr()
                                                : EVP_aes_256_ctr();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // EXPECT is used because the ASSERT macros return without a value and compile only in functions
  // returning void.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), counter.data()), 1);
  // The spare block leaves room for what a general cipher update may write. CTR gives one byte out
  // per byte in, so n ends as the input length and the resize trims the slack.
  Bytes out(in.size() + 16);
  int n = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The 241 bytes are 240 for round keys, enough for the 15 keys of 16 bytes that a 32-byte key
// needs, and one last byte holding the round count.
Bytes schedule_of(const Bytes &key) {
  Bytes schedule(241);
  EXPECT_EQ(aes_schedule_build(key.data(), key.size(), schedule.data()), 0);
  return schedule;
}

// Builds the 33-byte CTR state: the counter in bytes 0 to 15, the stored keystream block in 16 to
// 31 and the count of its used bytes in 32. A count of 16 means nothing is left over, so the first
// call makes a new block from the counter.
Bytes fresh_state(const Bytes &counter) {
  Bytes state(33, 0);
  std::memcpy(state.data(), counter.data(), 16);
  state[32] = 16;
  return state;
}

TEST(AesScheduleTest, RoundKeysMatchOpenSslAndOnlyTheirBytesAreWritten) {
  std::mt19937_64 rng(1);
  for (size_t key_len : {16u, 24u, 32u}) {
    for (int trial = 0; trial < 20; ++trial) {
      const Bytes key = random_bytes(rng, key_len);
      // The filler shows which bytes the builder leaves alone, since shorter keys do not fill the
      // round key area.
      Bytes schedule(241, 0xC3);
      ASSERT_EQ(aes_schedule_build(key.data(), key.size(), schedule.data()), 0);
      AES_KEY reference;
      AES_set_encrypt_key(key.data(), static_cast<int>(key_len * 8), &reference);
      // Gives 10, 12 and 14 rounds for keys of 16, 24 and 32 bytes.
      const size_t rounds = key_len / 4 + 6;
      EXPECT_EQ(schedule[240], rounds);
      EXPECT_EQ(Bytes(schedule.begin(), schedule.begin() + 16), Bytes(key.begin(), key.begin() + 16));
      // OpenSSL keeps its words big-endian in C builds and in memory order
      // in its assembly builds; round key 0 (the key itself) tells which.
      const bool memory_order = std::memcmp(reference.rd_key, key.data(), 16) == 0;
      // There is one round key more than there are rounds, at four words each: 44 words for 10
      // rounds, 60 for 14.
      for (size_t w = 0; w < 4 * (rounds + 1); ++w) {
        const uint32_t word = reference.rd_key[w];
        for (int b = 0; b < 4; ++b) {
          // For byte 0 of a word the shift is 0 when the word was loaded in memory order on a
          // little-endian machine, and 24 when it is big-endian; byte 3 takes 24 and 0.
          const int shift = memory_order ? 8 * b : 24 - 8 * b;
          ASSERT_EQ(schedule[4 * w + static_cast<size_t>(b)], static_cast<uint8_t>(word >> shift))
              << key_len << " word " << w;
        }
      }
      // With a 16-byte key the round keys end at byte 176, so bytes 176 to 239 must still hold the
      // filler.
      for (size_t i = 16 * (rounds + 1); i < 240; ++i) ASSERT_EQ(schedule[i], 0xC3);
    }
  }
}

TEST(AesScheduleTest, RefusesOtherKeyLengthsAndAcceptsAKeyInsideTheSchedule) {
  // The key buffer has 64 bytes so that the longest refused length still names memory that exists.
  Bytes key(64, 1), schedule(241, 0x5A);
  for (size_t len : {0u, 15u, 17u, 20u, 31u, 33u, 64u})
    EXPECT_EQ(aes_schedule_build(key.data(), len, schedule.data()), 1) << len;
  // A refusal must leave all 241 bytes alone, the round count included.
  EXPECT_EQ(schedule, Bytes(241, 0x5A));

  const Bytes k = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes expected = schedule_of(k);
  Bytes shared(241, 0);
  // The key occupies bytes 100 to 131 of the very buffer the schedule fills. A builder that went
  // back to the key after writing that far would read its own round keys and give a different
  // result.
  std::memcpy(shared.data() + 100, k.data(), 32);
  ASSERT_EQ(aes_schedule_build(shared.data() + 100, 32, shared.data()), 0);
  EXPECT_EQ(shared, expected);
}

TEST(AesIgeTest, KnownVectors) {
  struct Vector {
    const char *key, *iv, *plain, *cipher;
  };
  const Vector vectors[] = {
      {"000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "0000000000000000000000000000000000000000000000000000000000000000",
       "1a8519a6557be652e9da8e43da4ef4453cf456b4ca488aa383c79c98b34797cb"},
      {"5468697320697320616e20696d706c65", "6d656e746174696f6e206f6620494745206d6f646520666f72204f70656e5353",
       "99706487a1cde613bc6de0b6f24b1c7aa448c8b9c3403e3467a8cad89340f53b",
       "4c2e204c6574277320686f70652042656e20676f74206974207269676874210a"},
  };
  for (const auto &v : vectors) {
    const Bytes key = hex(v.key), iv = hex(v.iv), plain = hex(v.plain), cipher = hex(v.cipher);
    Bytes out(plain.size());
    // The last argument picks the direction: 0 encrypts and 1 decrypts. The 32-byte IV holds the
    // block before the first ciphertext block, then the one before the first plaintext block.
    ASSERT_EQ(aes_ige_run(key.data(), key.size(), iv.data(), plain.data(), out.data(), out.size(), 0), 0);
    EXPECT_EQ(out, cipher);
    ASSERT_EQ(aes_ige_run(key.data(), key.size(), iv.data(), cipher.data(), out.data(), out.size(), 1), 0);
    EXPECT_EQ(out, plain);
  }
}

TEST(AesIgeTest, ThousandRandomCasesAgreeWithOpenSsl) {
  std::mt19937_64 rng(2);
  const size_t key_lengths[] = {16, 24, 32};
  for (int trial = 0; trial < 1000; ++trial) {
    const Bytes key = random_bytes(rng, key_lengths[trial % 3]);
    const Bytes iv = random_bytes(rng, 32);
    // Between 0 and 16 whole blocks, so the empty message comes up among the trials too.
    const Bytes plain = random_bytes(rng, 16 * (rng() % 17));
    const Bytes cipher = openssl_ige(key, iv, plain, true);
    Bytes out(plain.size(), 0);
    ASSERT_EQ(aes_ige_run(key.data(), key.size(), iv.data(), plain.data(), out.data(), out.size(), 0), 0);
    ASSERT_EQ(out, cipher) << "trial " << trial;
    // Direction 2 is deliberate: it must decrypt just as 1 does in the other tests, so a core that
    // compared with 1 would fail here.
    ASSERT_EQ(aes_ige_run(key.data(), key.size(), iv.data(), cipher.data(), out.data(), out.size(), 2), 0);
    ASSERT_EQ(out, plain) << "trial " << trial;
    // Checks the reference helper against itself, so that a wrong decrypt key setup there is not
    // mistaken for a fault in the core.
    ASSERT_EQ(openssl_ige(key, iv, cipher, false), plain);
  }
}

TEST(AesIgeTest, RefusesBadLengthsWithoutTouchingTheOutput) {
  Bytes key(64, 1), iv(32, 2), in(64, 3), out(64, 0x77);
  for (size_t len : {1u, 15u, 17u, 31u})
    EXPECT_EQ(aes_ige_run(key.data(), 16, iv.data(), in.data(), out.data(), len, 0), 1) << len;
  for (size_t key_len : {0u, 8u, 15u, 17u, 20u, 31u, 33u, 64u})
    EXPECT_EQ(aes_ige_run(key.data(), key_len, iv.data(), in.data(), out.data(), 32, 1), 1) << key_len;
  // An empty message does not excuse a bad key length: the key is still checked.
  EXPECT_EQ(aes_ige_run(key.data(), 20, iv.data(), in.data(), out.data(), 0, 0), 1);
  // With a valid key length and no data the call succeeds, and the null pointers must not be read.
  EXPECT_EQ(aes_ige_run(key.data(), 16, nullptr, nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(out, Bytes(64, 0x77));
}

TEST(AesIgeTest, InPlaceEarlierOutputAndIvInsideTheOutputGiveTheSameBytes) {
  std::mt19937_64 rng(3);
  const Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 32), plain = random_bytes(rng, 96);
  for (int direction : {0, 1}) {
    Bytes expected(96);
    ASSERT_EQ(aes_ige_run(key.data(), 32, iv.data(), plain.data(), expected.data(), 96, direction), 0);
    for (size_t lead : {0u, 3u, 16u, 40u}) {
      // Output `lead` bytes before the input in one buffer; key and IV inside it too.
      Bytes buffer(96 + lead + 64);
      // With lead 3 the output takes bytes 0 to 95, the input 3 to 98, the IV 99 to 130 and the
      // key 131 to 162. Each output block then lands on input bytes, which works only if the core
      // has loaded a block before storing over it and keeps the chaining blocks in its own
      // storage. Lead 0 is plain in-place work.
      std::memcpy(buffer.data() + lead, plain.data(), 96);
      std::memcpy(buffer.data() + 96 + lead, iv.data(), 32);
      std::memcpy(buffer.data() + 128 + lead, key.data(), 32);
      ASSERT_EQ(aes_ige_run(buffer.data() + 128 + lead, 32, buffer.data() + 96 + lead, buffer.data() + lead,
                            buffer.data(), 96, direction),
                0);
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 96), expected) << direction << " lead " << lead;
    }
  }
}

TEST(AesIgeTest, TwoCallsChainLikeOne) {
  std::mt19937_64 rng(4);
  const Bytes key = random_bytes(rng, 24), iv = random_bytes(rng, 32), plain = random_bytes(rng, 128);
  for (int direction : {0, 1}) {
    Bytes whole(128), parts(128);
    ASSERT_EQ(aes_ige_run(key.data(), 24, iv.data(), plain.data(), whole.data(), 128, direction), 0);
    // The 128 bytes are split into 48 and 80, both whole blocks, as IGE accepts no other lengths.
    ASSERT_EQ(aes_ige_run(key.data(), 24, iv.data(), plain.data(), parts.data(), 48, direction), 0);
    // Next IV: last ciphertext block, then last plaintext block.
    const uint8_t *last_cipher = direction == 0 ? parts.data() + 32 : plain.data() + 32;
    // When decrypting, the input named plain plays the ciphertext and parts receives the
    // plaintext, so the two sources trade places. Offset 32 is the third and last block of the
    // first 48 bytes.
    const uint8_t *last_plain = direction == 0 ? plain.data() + 32 : parts.data() + 32;
    Bytes next_iv(last_cipher, last_cipher + 16);
    next_iv.insert(next_iv.end(), last_plain, last_plain + 16);
    ASSERT_EQ(aes_ige_run(key.data(), 24, next_iv.data(), plain.data() + 48, parts.data() + 48, 80, direction), 0);
    EXPECT_EQ(parts, whole) << direction;
  }
}

TEST(AesCtrTest, ThousandRandomSplitStreamsAgreeWithOpenSsl) {
  std::mt19937_64 rng(5);
  const size_t key_lengths[] = {16, 24, 32};
  for (int trial = 0; trial < 1000; ++trial) {
    const Bytes key = random_bytes(rng, key_lengths[trial % 3]);
    Bytes counter = random_bytes(rng, 16);
    // Sets the low half's leading 8, 7 or 6 bytes to FF. With all 8 set, the second block already
    // carries into the high half; with 7, the random last byte decides how many blocks pass before
    // the carry.
    if (trial % 4 == 0) std::memset(counter.data() + 8, 0xFF, 8 - trial % 3);  // carries nearby
    const Bytes plain = random_bytes(rng, rng() % 700);
    const Bytes schedule = schedule_of(key);
    Bytes state = fresh_state(counter), out(plain.size());
    size_t pos = 0;
    while (pos < plain.size()) {
      // Pieces of 0 to 299 bytes end mostly inside a block, so the unused keystream has to survive
      // in the state. A piece of 0 makes no progress but checks that an empty call changes
      // nothing, and the loop simply draws again.
      const size_t n = std::min<size_t>(plain.size() - pos, rng() % 300);
      ASSERT_EQ(aes_ctr_run(schedule.data(), state.data(), plain.data() + pos, out.data() + pos, n), 0);
      pos += n;
    }
    ASSERT_EQ(out, openssl_ctr(key, counter, plain)) << "trial " << trial;
  }
}

TEST(AesCtrTest, CounterCarriesAcrossTheHalvesAtEveryBulkPositionAndWraps) {
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes schedule = schedule_of(key);
  const Bytes plain(300, 0x3C);
  for (int k = 0; k < 8; ++k) {
    // The low half wraps after block k of the first bulk pass.
    Bytes counter = hex("0102030405060708ffffffffffffffff");
    // For k = 0 the low half starts at its maximum and wraps after one block; for k = 7 it wraps
    // after eight. The carry so falls behind each of the eight block positions once.
    counter[15] = static_cast<uint8_t>(0xFF - k);
    Bytes state = fresh_state(counter), out(plain.size());
    ASSERT_EQ(aes_ctr_run(schedule.data(), state.data(), plain.data(), out.data(), plain.size()), 0);
    EXPECT_EQ(out, openssl_ctr(key, counter, plain)) << k;
    // 19 blocks were made; the counter went past the wrap into the high half.
    EXPECT_EQ(Bytes(state.begin(), state.begin() + 8), hex("0102030405060709")) << k;
    // 300 bytes need 19 blocks, the last one partial. The first k + 1 bring the low half to zero
    // and the rest count up from there, leaving 18 for k = 0 and 11 for k = 7.
    EXPECT_EQ(state[15], 19 - k - 1) << k;
  }
  const Bytes all_ff(16, 0xFF);
  Bytes state = fresh_state(all_ff), out(plain.size());
  ASSERT_EQ(aes_ctr_run(schedule.data(), state.data(), plain.data(), out.data(), plain.size()), 0);
  EXPECT_EQ(out, openssl_ctr(key, all_ff, plain));
  // From all ones, the first of 19 steps wraps the full 128 bits to zero and the other 18 leave
  // hex 12, with no carry kept anywhere.
  EXPECT_EQ(Bytes(state.begin(), state.begin() + 16), hex("00000000000000000000000000000012"));
}

TEST(AesCtrTest, StateCarriesThePartialBlock) {
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f1011121314151617");
  const Bytes schedule = schedule_of(key);
  const Bytes counter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  // Encrypting zeros gives the keystream itself, so the output can be compared directly with the
  // block stored in the state.
  const Bytes plain(16, 0);
  const Bytes keystream = openssl_ctr(key, counter, plain);

  Bytes state = fresh_state(counter), out(16, 0xEE);
  // Five bytes cost a whole block: all 16 keystream bytes are stored, 5 are marked used and the
  // counter already points at the next block.
  ASSERT_EQ(aes_ctr_run(schedule.data(), state.data(), plain.data(), out.data(), 5), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Bytes(keystream.begin(), keystream.begin() + 5));
  EXPECT_EQ(Bytes(state.begin() + 16, state.begin() + 32), keystream);
  EXPECT_EQ(state[32], 5);
  EXPECT_EQ(state[15], 0x00);  // counter advanced by one, with the carry
  EXPECT_EQ(state[14], 0xFF);

  const Bytes after_first = state;
  // The 11 bytes exactly finish the stored block (5 + 11 = 16), so no new block is made and only
  // the used count may change.
  ASSERT_EQ(aes_ctr_run(schedule.data(), state.data(), plain.data(), out.data() + 5, 11), 0);
  EXPECT_EQ(out, keystream);
  EXPECT_EQ(Bytes(state.begin(), state.begin() + 32), Bytes(after_first.begin(), after_first.begin() + 32));
  EXPECT_EQ(state[32], 16);

  // Used count 0: the whole stored block comes before any new one.
  state[32] = 0;
  Bytes again(16);
  ASSERT_EQ(aes_ctr_run(schedule.data(), state.data(), plain.data(), again.data(), 16), 0);
  EXPECT_EQ(again, keystream);
  EXPECT_EQ(Bytes(state.begin(), state.begin() + 32), Bytes(after_first.begin(), after_first.begin() + 32));

  // Whole blocks from a fresh state leave the stored block alone.
  Bytes fresh = fresh_state(counter);
  // The marker bytes would be replaced if whole blocks passed through the stored block. Four full
  // blocks leave no partial one, so the used count must also stay at 16.
  std::memset(fresh.data() + 16, 0xAB, 16);
  Bytes big(64);
  ASSERT_EQ(aes_ctr_run(schedule.data(), fresh.data(), Bytes(64).data(), big.data(), 64), 0);
  EXPECT_EQ(Bytes(fresh.begin() + 16, fresh.begin() + 32), Bytes(16, 0xAB));
  EXPECT_EQ(fresh[32], 16);

  // Empty input: the state keeps every byte.
  const Bytes before = fresh;
  ASSERT_EQ(aes_ctr_run(schedule.data(), fresh.data(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(fresh, before);
}

TEST(AesCtrTest, LengthsAroundTheBulkStepMatchSixteenByteFeedsInPlace) {
  std::mt19937_64 rng(6);
  const Bytes schedule = schedule_of(random_bytes(rng, 32));
  const Bytes counter = random_bytes(rng, 16);
  // The lengths sit on both sides of one block (16), of eight blocks (128) and of nine (144),
  // where the work passes from one loop to another; 300 adds several bulk steps and a tail.
  for (size_t len : {15u, 16u, 17u, 127u, 128u, 129u, 143u, 144u, 300u}) {
    const Bytes plain = random_bytes(rng, len);
    Bytes in_place = plain, state_a = fresh_state(counter);
    ASSERT_EQ(aes_ctr_run(schedule.data(), state_a.data(), in_place.data(), in_place.data(), len), 0);
    Bytes fed(len), state_b = fresh_state(counter);
    // Feeding at most 16 bytes at a time keeps each call below the eight-block step, so the two
    // results come from different paths through the core.
    for (size_t pos = 0; pos < len; pos += 16)
      ASSERT_EQ(aes_ctr_run(schedule.data(), state_b.data(), plain.data() + pos, fed.data() + pos,
                            std::min<size_t>(16, len - pos)),
                0);
    EXPECT_EQ(in_place, fed) << len;
    // The whole state is compared, so both paths must also agree on the counter, the stored block
    // and the used count, or a later call would diverge.
    EXPECT_EQ(state_a, state_b) << len;
  }
}

TEST(AesCtrTest, RefusesABadUsedCountOrRoundCountBeforeTouchingAnything) {
  Bytes schedule = schedule_of(Bytes(16, 9));
  Bytes state = fresh_state(Bytes(16, 1)), in(20, 2), out(20, 3);
  // A block has 16 bytes, so 17 used ones cannot occur; accepting it would index past the stored
  // block.
  state[32] = 17;
  const Bytes state_before = state;
  EXPECT_EQ(aes_ctr_run(schedule.data(), state.data(), in.data(), out.data(), 20), 1);
  // The state is checked even when there is no data to process.
  EXPECT_EQ(aes_ctr_run(schedule.data(), state.data(), nullptr, nullptr, 0), 1);
  state[32] = 16;
  // Only 10, 12 and 14 are AES round counts. The values tried lie between and around them, plus
  // both ends of the byte's range.
  for (uint8_t rounds : {0, 9, 11, 13, 15, 255}) {
    schedule[240] = rounds;
    EXPECT_EQ(aes_ctr_run(schedule.data(), state.data(), in.data(), out.data(), 20), 1) << int(rounds);
  }
  // Puts the bad count back so that the state can be compared with the snapshot taken while it was
  // 17.
  state[32] = 17;
  EXPECT_EQ(state, state_before);
  EXPECT_EQ(out, Bytes(20, 3));
}

// RFC 7748, sections 5.2 and 6.1.
TEST(X25519Test, Rfc7748Vectors) {
  struct Vector {
    const char *scalar, *point, *out;
  };
  const Vector vectors[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Alice's and Bob's public keys, then their shared secret both ways.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto &v : vectors) {
    Bytes out(32);
    // The vectors made by hex live until the end of this statement, which is long enough for the
    // call to read them.
    x25519_compute(out.data(), hex(v.scalar).data(), hex(v.point).data());
    EXPECT_EQ(out, hex(v.out)) << v.scalar;
  }

  // The iterated test starts with scalar and point both equal to the base point 9. Each result
  // becomes the next scalar and the old scalar the next point, so an arithmetic slip in any round
  // spoils the final value.
  Bytes k = hex("0900000000000000000000000000000000000000000000000000000000000000"), u = k;
  for (int i = 1; i <= 1000; ++i) {
    Bytes next(32);
    x25519_compute(next.data(), k.data(), u.data());
    // The point must take the old scalar before the scalar is overwritten with the result.
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(k, hex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, hex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519Test, RandomCasesAgreeWithOpenSsl) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    const Bytes scalar = random_bytes(rng, 32);
    const Bytes peer_scalar = random_bytes(rng, 32);
    auto key = [](const Bytes &raw, bool is_private) {
      return is_private ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), 32)
                        : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), 32);
    };
    EVP_PKEY *peer = key(peer_scalar, true);
    Bytes peer_public(32);
    // OpenSSL reads n as the buffer size and writes back the length, which is why it is set to 32
    // again before the derivation.
    size_t n = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(peer, peer_public.data(), &n), 1);
    EVP_PKEY_free(peer);
    Bytes ours(32);
    // Multiplying the base point 9 by the peer's scalar must give the public key OpenSSL derived
    // from the same bytes, so each trial checks key generation before the shared secret.
    Bytes base_point(32);
    base_point[0] = 9;
    x25519_compute(ours.data(), peer_scalar.data(), base_point.data());
    ASSERT_EQ(ours, peer_public);

    EVP_PKEY *priv = key(scalar, true), *pub = key(peer_public, false);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(priv, nullptr);
    Bytes expected(32);
    n = 32;
    ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, pub), 1);
    ASSERT_EQ(EVP_PKEY_derive(ctx, expected.data(), &n), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(priv);
    EVP_PKEY_free(pub);
    x25519_compute(ours.data(), scalar.data(), peer_public.data());
    ASSERT_EQ(ours, expected) << trial;
  }
}

TEST(X25519Test, InputsTheLadderTreatsAsEqual) {
  std::mt19937_64 rng(8);
  const Bytes scalar = random_bytes(rng, 32);
  Bytes point = random_bytes(rng, 32);
  // Starts with bit 255 clear, so that setting it below really changes the input.
  point[31] &= 0x7F;
  Bytes base(32), out(32);
  x25519_compute(base.data(), scalar.data(), point.data());
  // A fully reduced result is below 2^255 - 19 and so never uses bit 255.
  EXPECT_EQ(base[31] & 0x80, 0);

  Bytes high = point;
  high[31] |= 0x80;  // bit 255 is ignored
  x25519_compute(out.data(), scalar.data(), high.data());
  EXPECT_EQ(out, base);

  Bytes clamped_bits = scalar;
  // Flips bits 0 to 2, 254 and 255, exactly those that clamping overwrites, so both scalars become
  // the same number.
  clamped_bits[0] ^= 0x07;
  clamped_bits[31] ^= 0xC0;
  x25519_compute(out.data(), clamped_bits.data(), point.data());
  EXPECT_EQ(out, base);

  // p + 3 behaves as 3.
  Bytes p_plus_3 = hex("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), three(32);
  // The prime ends in the byte ed, and ed + 3 = f0. The sum still fits in 255 bits, so it arrives
  // as an unreduced value and the field code has to reduce it.
  three[0] = 3;
  Bytes a(32), b(32);
  x25519_compute(a.data(), scalar.data(), p_plus_3.data());
  x25519_compute(b.data(), scalar.data(), three.data());
  EXPECT_EQ(a, b);

  // Small-order points give zeros, no error.
  for (uint8_t u : {0, 1}) {
    Bytes small(32);
    small[0] = u;
    x25519_compute(out.data(), scalar.data(), small.data());
    EXPECT_EQ(out, Bytes(32)) << int(u);
  }

  // The output may be the scalar's or the point's own memory.
  Bytes s = scalar;
  // Works because the scalar is copied and the point decoded before the first output byte is
  // written; storing results earlier would break this case and the next.
  x25519_compute(s.data(), s.data(), point.data());
  EXPECT_EQ(s, base);
  Bytes pt = point;
  x25519_compute(pt.data(), scalar.data(), pt.data());
  EXPECT_EQ(pt, base);
}

}  // namespace
