/*
 * Turns a sync key into its grouped hex text and back, and computes the HMAC-SHA256 behind both
 * the key proofs and the organisation tag. All of the hashing goes through hmac_sha256, which
 * feeds the protocol label first and then the caller's parts. The tag is the start of a proof, and
 * verification recomputes the proof and compares.
 */
#include "tcp_sync/pairing_code.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "base/hex.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "text/unicode.h"

namespace kestro::tcp_sync {

ByteView as_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

std::string format_pairing_code(const SyncKey& key) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(79);
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0 && i % 2 == 0) out.push_back('-');
    out.push_back(kDigits[key[i] >> 4]);
    out.push_back(kDigits[key[i] & 0x0f]);
  }
  return out;
}

Result<SyncKey> parse_pairing_code(std::string_view code) {
  // Every character is checked, even after a 65th digit, so that the one
  // refusal never depends on where the fault lies.
  if (!utf8::is_valid(code)) return fail(std::string(kPairingCodeError));
  SyncKey key{};
  std::size_t digits = 0;
  bool bad = false;
  for (std::size_t pos = 0; pos < code.size();) {
    const char32_t c = text::next_char(code, pos);
    // Characters outside ASCII get -1 before the narrowing cast, so a full-width digit cannot be
    // cut down to a hex digit.
    const int value = c < 0x80 ? hex_digit(static_cast<char>(c)) : -1;
    if (value >= 0) {
      // Digits past the 64th are counted but not stored, which keeps the index inside the key.
      if (digits < 2 * kSyncKeyLen) {
        // The first digit of a pair is the high half: A stores 0xA0, then 1 makes it 0xA1.
        key[digits / 2] = static_cast<std::uint8_t>(digits % 2 == 0 ? value << 4 : key[digits / 2] | value);
      }
      ++digits;
    } else if (c != U'-' && !text::is_white_space(c)) {
      bad = true;
    }
  }
  if (bad || digits != 2 * kSyncKeyLen) {
    // Part of a real key may be here by now; OPENSSL_cleanse wipes it in a way the optimiser does
    // not drop.
    OPENSSL_cleanse(key.data(), key.size());
    return fail(std::string(kPairingCodeError));
  }
  return key;
}

namespace {

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// HMAC-SHA256 through the provider interface; a failure here means the
// crypto library itself is broken, which nothing can recover from.
KeyProof hmac_sha256(const SyncKey& key, std::initializer_list<ByteView> parts) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) panic("HMAC is not available from the crypto library");
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_new(mac.get()));
  char digest[] = "SHA256";
  // Length 0 lets OpenSSL measure the digest name itself; the array must live until EVP_MAC_init
  // has read it.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) panic("HMAC-SHA256 could not start");
  const auto label = as_bytes(kProtocolLabel);
  bool good = EVP_MAC_update(ctx.get(), label.data(), label.size()) == 1;
  for (const ByteView part : parts) good = good && EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1;
  KeyProof out{};
  std::size_t len = 0;
  if (!good || EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    panic("HMAC-SHA256 failed");
  }
  return out;
}

}  // namespace

KeyProof compute_key_proof(const SyncKey& key, std::initializer_list<ByteView> parts) {
  return hmac_sha256(key, parts);
}

bool verify_key_proof(const SyncKey& key, std::initializer_list<ByteView> parts, ByteView candidate) {
  // Checked first because CRYPTO_memcmp reads 32 bytes from the candidate whatever its size.
  if (candidate.size() != KeyProof().size()) return false;
  const KeyProof expected = hmac_sha256(key, parts);
  return CRYPTO_memcmp(expected.data(), candidate.data(), expected.size()) == 0;
}

std::string derive_org_tag(const SyncKey& key) {
  const KeyProof proof = compute_key_proof(key, {as_bytes(kTagLabel)});
  return to_hex(std::span<const std::uint8_t>(proof.data(), 16));
}

}  // namespace kestro::tcp_sync
