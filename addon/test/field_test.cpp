// Field arithmetic modulo 2^255 - 19 against OpenSSL's big numbers, at the
// limb bounds the ladder relies on.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <random>
#include <vector>

#include "field.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// The low 51 bits: an element has five limbs, and limb i weighs 2^(51*i).
constexpr uint64_t kMask = (uint64_t{1} << 51) - 1;

Bn bn() { return Bn(BN_new(), BN_free); }

BN_CTX *ctx() {
  static BN_CTX *shared = BN_CTX_new();
  return shared;
}

Bn prime() {
  Bn p = bn(), nineteen = bn();
  BN_set_bit(p.get(), 255);
  BN_set_word(nineteen.get(), 19);
  BN_sub(p.get(), p.get(), nineteen.get());
  return p;
}

// The value an element stands for, reduced modulo p.
Bn value_of(const field_elem &e) {
  Bn sum = bn(), limb = bn();
  // Works from the top limb down as sum * 2^51 + limb, so a limb wider than 51 bits spills into
  // the next by itself: v[0] = 2^51 counts the same as v[1] = 1.
  for (int i = 4; i >= 0; --i) {
    BN_lshift(sum.get(), sum.get(), 51);
    BN_set_word(limb.get(), e.v[i]);
    BN_add(sum.get(), sum.get(), limb.get());
  }
  BN_nnmod(sum.get(), sum.get(), prime().get(), ctx());
  return sum;
}

Bn mod_mul(const Bn &a, const Bn &b) {
  Bn r = bn();
  BN_mod_mul(r.get(), a.get(), b.get(), prime().get(), ctx());
  return r;
}

bool same(const Bn &a, const Bn &b) { return BN_cmp(a.get(), b.get()) == 0; }

// Limb 1 alone may pass 51 bits, by less than 2^13. The second test feeds operands of this same
// shape to addition and subtraction.
bool tight(const field_elem &e) {
  return e.v[0] <= kMask && e.v[1] < (uint64_t{1} << 51) + (uint64_t{1} << 13) && e.v[2] <= kMask && e.v[3] <= kMask &&
         e.v[4] <= kMask;
}

field_elem random_elem(std::mt19937_64 &rng, int bits) {
  field_elem e;
  // Keeps the top bits of each draw, so every limb is below 2^bits. bits has to be 1 to 64, as a
  // shift by 64 is undefined.
  for (auto &limb : e.v) limb = rng() >> (64 - bits);
  return e;
}

Bytes encode(const field_elem &e) {
  Bytes out(32);
  field_encode(out.data(), &e);
  return out;
}

Bn from_le(const Bytes &bytes) {
  // BN_bin2bn reads the most significant byte first, while the field encoding puts it last.
  Bytes be(bytes.rbegin(), bytes.rend());
  Bn r = bn();
  BN_bin2bn(be.data(), static_cast<int>(be.size()), r.get());
  return r;
}

TEST(FieldTest, ProductsOfLooseOperandsAreCongruentAndTight) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 2000; ++trial) {
    // Widths cycle with the trial: 1 gives 52 bits, 2 gives 53, 3 gives 54 and 4 gives 51. Trial 0
    // then sets every limb to 2^54 - 1, the largest value tried.
    const int bits = trial == 0 ? 54 : 51 + trial % 4;  // up to the loose bound
    field_elem a = random_elem(rng, bits), b = random_elem(rng, bits);
    if (trial == 0)
      for (int i = 0; i < 5; ++i) a.v[i] = b.v[i] = (uint64_t{1} << 54) - 1;
    const Bn va = value_of(a), vb = value_of(b);
    field_elem r;
    field_mul(&r, &a, &b);
    ASSERT_TRUE(same(value_of(r), mod_mul(va, vb))) << trial;
    ASSERT_TRUE(tight(r)) << trial;
    field_sqr(&r, &a);
    ASSERT_TRUE(same(value_of(r), mod_mul(va, va))) << trial;
    ASSERT_TRUE(tight(r)) << trial;
    field_mul_a24(&r, &a);
    Bn a24 = bn();
    BN_set_word(a24.get(), 121665);
    ASSERT_TRUE(same(value_of(r), mod_mul(va, a24))) << trial;
    ASSERT_TRUE(tight(r)) << trial;

    // In place, either operand.
    field_elem x = a, y = b;
    field_mul(&x, &x, &b);
    field_mul(&y, &a, &y);
    ASSERT_TRUE(same(value_of(x), mod_mul(va, vb)));
    ASSERT_TRUE(same(value_of(y), mod_mul(va, vb)));
    x = a;
    field_sqr(&x, &x);
    ASSERT_TRUE(same(value_of(x), mod_mul(va, va)));
  }
}

TEST(FieldTest, SumsDifferencesAndEncodingOfTightOperands) {
  std::mt19937_64 rng(12);
  const Bn p = prime();
  for (int trial = 0; trial < 1000; ++trial) {
    field_elem a = random_elem(rng, 51), b = random_elem(rng, 51);
    // Adds at most 2^13 - 1 to at most 2^51 - 1, which stays under the strict bound in tight().
    a.v[1] += rng() % (uint64_t{1} << 13);  // a tight limb 1 may pass 2^51
    b.v[1] += rng() % (uint64_t{1} << 13);
    field_elem s, d;
    field_add(&s, &a, &b);
    field_sub(&d, &a, &b);
    Bn want_s = bn(), want_d = bn();
    BN_mod_add(want_s.get(), value_of(a).get(), value_of(b).get(), p.get(), ctx());
    BN_mod_sub(want_d.get(), value_of(a).get(), value_of(b).get(), p.get(), ctx());
    ASSERT_TRUE(same(value_of(s), want_s));
    ASSERT_TRUE(same(value_of(d), want_d));
    for (const field_elem *e : {&s, &d}) {
      const Bytes enc = encode(*e);
      ASSERT_EQ(enc[31] & 0x80, 0);
      ASSERT_TRUE(same(from_le(enc), value_of(*e)));  // canonical: below p
    }
    // The difference may be held as a multiple of p in the limbs; its encoding still has to be all
    // zeros.
    field_sub(&d, &a, &a);
    ASSERT_EQ(encode(d), Bytes(32));
  }
}

TEST(FieldTest, DecodingIgnoresBit255AndKeepsValuesFromPUnreduced) {
  Bytes p_bytes(32, 0xFF);
  // p in little-endian order: the lowest byte is 256 - 19 = 0xED, the middle ones are 0xFF and the
  // top one is 0x7F. Its low limb is therefore 2^51 - 19, which is kMask - 18.
  p_bytes[0] = 0xED;
  p_bytes[31] = 0x7F;
  field_elem e;
  field_decode(&e, p_bytes.data());
  EXPECT_EQ(e.v[0], kMask - 18);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(e.v[i], kMask);
  EXPECT_EQ(encode(e), Bytes(32));

  Bytes top = p_bytes;
  top[31] |= 0x80;
  field_elem same_e;
  field_decode(&same_e, top.data());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(same_e.v[i], e.v[i]);

  Bytes p_plus_5 = p_bytes;
  // 0xED + 5 = 0xF2 without a carry, so this is p + 5. Decoding accepts it, and both encoding and
  // squaring must treat it as 5.
  p_plus_5[0] = 0xF2;
  field_decode(&e, p_plus_5.data());
  Bytes five(32);
  five[0] = 5;
  EXPECT_EQ(encode(e), five);
  field_elem sq;
  field_sqr(&sq, &e);
  Bytes twenty_five(32);
  twenty_five[0] = 25;
  EXPECT_EQ(encode(sq), twenty_five);
}

TEST(FieldTest, InversionAndConditionalSwap) {
  std::mt19937_64 rng(13);
  field_elem zero{}, one{}, r;
  one.v[0] = 1;
  // Zero has no inverse; the expected answer is zero, with no error to report.
  field_invert(&r, &zero);
  EXPECT_EQ(encode(r), Bytes(32));
  field_invert(&r, &one);
  EXPECT_EQ(encode(r), encode(one));
  for (int trial = 0; trial < 50; ++trial) {
    field_elem z = random_elem(rng, 51), inv, product;
    field_invert(&inv, &z);
    EXPECT_TRUE(tight(inv));
    field_mul(&product, &inv, &z);
    // Encodings are compared, not limbs, since one value can have several limb forms.
    EXPECT_EQ(encode(product), encode(one)) << trial;
    field_invert(&z, &z);  // in place
    EXPECT_EQ(encode(z), encode(inv));
  }

  field_elem a1 = random_elem(rng, 51), b1 = random_elem(rng, 51), a2 = random_elem(rng, 51), b2 = random_elem(rng, 51);
  const field_elem a1_0 = a1, b1_0 = b1, a2_0 = a2, b2_0 = b2;
  field_cswap(0, &a1, &b1, &a2, &b2);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(a1.v[i], a1_0.v[i]);
    EXPECT_EQ(b2.v[i], b2_0.v[i]);
  }
  // The bit swaps a1 with b1 and a2 with b2. The checks use the copies taken before the first
  // call, so they also catch a change that a swap bit of 0 made to b1 or a2.
  field_cswap(1, &a1, &b1, &a2, &b2);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(a1.v[i], b1_0.v[i]);
    EXPECT_EQ(b1.v[i], a1_0.v[i]);
    EXPECT_EQ(a2.v[i], b2_0.v[i]);
    EXPECT_EQ(b2.v[i], a2_0.v[i]);
  }
}

}  // namespace
