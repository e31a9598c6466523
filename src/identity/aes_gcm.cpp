/*
 * Encrypts and authenticates byte buffers through OpenSSL's EVP interface, and reverses it.
 * Opening returns the text only after the tag has verified, and gives the same empty result for
 * every failure. Each call builds its own cipher context, freed on every return path, so calls
 * share no state. The caller must never use a nonce twice with one key, as nothing here makes or
 * records them.
 */
#include "identity/aes_gcm.h"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestro::identity {
namespace {

struct GcmCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using GcmCtx = std::unique_ptr<EVP_CIPHER_CTX, GcmCtxFree>;

std::string gcm_failure(std::string_view what) { return fmt::format("AES-256-GCM {} failed", what); }

}  // namespace

Result<std::vector<std::uint8_t>> aes_gcm_seal(std::span<const std::uint8_t, kGcmKeyBytes> key,
                                               std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                               std::span<const std::uint8_t> plaintext) {
  GcmCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(gcm_failure("context"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return fail(gcm_failure("set-up"));
  }
  // GCM ciphertext is as long as its plaintext: 5 bytes of text give 21 bytes here, with the tag
  // at offset 5.
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagBytes);
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return fail(gcm_failure("encryption"));
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_len) != 1) return fail(gcm_failure("encryption"));
  // The tag is complete only after the final step, so this call has to follow it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, out.data() + plaintext.size()) != 1) {
    return fail(gcm_failure("tag"));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> aes_gcm_open(std::span<const std::uint8_t, kGcmKeyBytes> key,
                                                      std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                                      std::span<const std::uint8_t> sealed) {
  // Without this check the subtraction below would wrap round. Exactly 16 bytes passes and opens
  // to empty text.
  if (sealed.size() < kGcmTagBytes) return std::nullopt;
  const std::size_t text_len = sealed.size() - kGcmTagBytes;
  GcmCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> plain(text_len + 1);  // never zero-sized
  int written = 0;
  if (text_len > 0 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &written, sealed.data(), static_cast<int>(text_len)) != 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> tag(sealed.end() - kGcmTagBytes, sealed.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag.data()) != 1) return std::nullopt;
  int final_len = 0;
  // The tag is compared here. Until this succeeds the decrypted bytes are unauthenticated and must
  // not leave the function.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_len) != 1) return std::nullopt;
  plain.resize(text_len);
  return plain;
}

}  // namespace kestro::identity
