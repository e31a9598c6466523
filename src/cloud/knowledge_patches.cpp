/*
 * Fetches the published patch list, checks its signature and stores the accepted text in the
 * configuration. The reply is first split into list and signature, then the list is written out in
 * canonical form. That one string is both verified and stored, so what reaches the row is exactly
 * what the signature covers. Each step returns at its first error and the write comes last, which
 * is why a refusal leaves the row alone.
 */
#include "cloud/knowledge_patches.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/hex.h"
#include "base/log.h"
#include "config/config_table.h"

#ifndef KESTRO_PATCH_SIGNING_KEY
#define KESTRO_PATCH_SIGNING_KEY ""
#endif

namespace kestro::cloud {
namespace {

constexpr std::string_view kPatchLogTarget = "kestro_desktop::cloud";
constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;

// Adds the prefix in one place. kPatchSignatureFailed already contains it and therefore goes to
// fail() directly.
Status verify_error(std::string_view what) { return fail("PATCH_VERIFY_ERROR: " + std::string(what)); }

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
// The pointer may be null when allocation fails; is_curve_point tests all of its numbers together
// before using them.
BnPtr new_bn() { return BnPtr(BN_new(), &BN_free); }

// Whether 32 bytes are the encoding of a point of edwards25519 (point
// decoding of RFC 8032, 5.1.3): y below p, and x^2 = (y^2 - 1) / (d y^2 + 1)
// a square mod p, with x = 0 only for sign bit 0. OpenSSL takes any 32 bytes
// as a public key and only fails later, at verification, so the check that
// names a bad key is ours.
bool is_curve_point(const std::vector<std::uint8_t>& key) {
  // The key must be exactly 32 bytes, or the copy would run past this array;
  // verify_patch_signature checks the length before calling.
  std::array<unsigned char, kEd25519KeyBytes> y_bytes{};
  std::copy(key.begin(), key.end(), y_bytes.begin());
  // The top bit of the last byte is the sign of x and not part of y, so it is read first and then
  // cleared. A last byte of 0x80 gives x_odd = true and leaves 0x00 for y.
  const bool x_odd = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  BnPtr p = new_bn(), d = new_bn(), y = new_bn(), y2 = new_bn(), u = new_bn(), v = new_bn(), x2 = new_bn(),
        e = new_bn(), t = new_bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !e || !t) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get());
  BN_mul_word(d.get(), 121665);
  BN_mod(d.get(), d.get(), p.get(), ctx.get());
  // The quotient lies between 1 and p - 1, so subtracting it from p gives its negative mod p
  // without a negative number.
  BN_sub(d.get(), p.get(), d.get());

  BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get());
  // Refuses a second spelling of a small y: 2^255 - 1, for example, is p + 18 and would otherwise
  // stand for 18.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_copy(u.get(), y2.get());
  BN_sub_word(u.get(), 1);
  BN_mod(u.get(), u.get(), p.get(), ctx.get());  // y = 0 gives p - 1
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_add_word(v.get(), 1);
  BN_mod(v.get(), v.get(), p.get(), ctx.get());
  if (BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
  // x is zero for y = 1 and y = p - 1. Zero is its own negative, so only sign bit 0 is valid. This
  // has to be settled before the power below, which would give 0 and refuse the point.
  if (BN_is_zero(x2.get())) return !x_odd;
  // Euler's criterion: a square has x2^((p-1)/2) = 1.
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  // p is odd, so p - 1 is even and the shift halves it exactly.
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  // A value that is not a square gives p - 1 here, as happens for y = 2.
  return BN_is_one(t.get()) == 1;
}

// Any OpenSSL result other than 1, negative error codes included, counts as a refusal. The digest
// argument stays null because Ed25519 does its own hashing; the SHA-256 digest passed in is simply
// the message.
bool ed25519_verify(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& signature,
                    const unsigned char* message, std::size_t message_size) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL's Ed25519 refuses an S that is not below the group order.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message, message_size) == 1;
}

// The patches and the signature of a reply; nullopt signature when there is
// none.
struct PatchReply {
  json::Value patches;
  std::optional<std::string> signature;
};

Result<PatchReply> read_patch_reply(json::Value reply) {
  // A bare list leaves here without a signature, and sync_knowledge_patches then refuses it.
  if (reply.is_array()) {
    log::warn(kPatchLogTarget,
              "[cloud] Knowledge patches received without signature envelope — skipping verification (legacy "
              "format)");
    return PatchReply{std::move(reply), std::nullopt};
  }
  const json::Value* patches = reply.find("patches");
  if (patches == nullptr || !patches->is_array()) return fail(std::string(kPatchesParseError));
  PatchReply out{*patches, std::nullopt};
  // A "sig" that is not a string, such as 5, is treated as absent, so the caller reports an
  // unsigned list and not a parse error.
  if (const json::Value* sig = reply.find("sig"); sig != nullptr && sig->is_string()) out.signature = *sig->if_string();
  return out;
}

}  // namespace

std::string_view patch_signing_key_hex() { return KESTRO_PATCH_SIGNING_KEY; }

std::string canonical_patch_text(const json::Value& patches) { return patches.dump(); }

// The key is checked in full before the signature is decoded, so an unusable key is named whatever
// the reply contains. Within each part hex comes before length: 127 digits are invalid hex, 126
// digits are 63 bytes and the wrong length.
Status verify_patch_signature(std::string_view canonical_text, std::string_view signature_hex,
                              std::string_view public_key_hex) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(canonical_text.data()), canonical_text.size(), digest.data());
  const auto key = from_hex(public_key_hex);
  if (!key) return verify_error("invalid public key hex");
  if (key->size() != kEd25519KeyBytes) return verify_error("public key wrong length");
  if (!is_curve_point(*key)) return verify_error("public key is not a curve point");
  const auto signature = from_hex(signature_hex);
  if (!signature) return verify_error("invalid signature hex");
  if (signature->size() != kEd25519SignatureBytes) return verify_error("signature wrong length");
  if (!ed25519_verify(*key, *signature, digest.data(), digest.size())) return fail(std::string(kPatchSignatureFailed));
  return ok();
}

Result<std::uint64_t> sync_knowledge_patches(const db::DbPool& pool, const CloudSession& session,
                                             std::string_view public_key_hex) {
  KESTRO_TRY(json::Value reply, cloud_api_request(session, kKnowledgePatchesPath));
  KESTRO_TRY(PatchReply read, read_patch_reply(std::move(reply)));
  if (!read.signature) return fail(std::string(kPatchesNotSigned));
  const std::string text = canonical_patch_text(read.patches);
  KESTRO_TRY_STATUS(verify_patch_signature(text, *read.signature, public_key_hex));
  // Counts the top-level items. A signed empty list is valid: it replaces the row with "[]" and
  // returns 0.
  const std::uint64_t count = read.patches.size();
  log::info(kPatchLogTarget, "[cloud] Knowledge patch signature verified — {} patches accepted", count);
  // The log line above speaks of the signature only; a failed write still returns its error to the
  // caller.
  KESTRO_TRY_STATUS(config::write_config_row(pool, kPatchesCacheKey, text));
  return count;
}

}  // namespace kestro::cloud
