/*
 * Decodes the base64 wrapping of minisign key and signature files and checks Ed25519 signatures
 * with OpenSSL. parse_minisign_public_key yields the key that verify_minisign then uses.
 * Verification makes two checks with that key: the package signature, then the global signature
 * that binds the trusted comment to it. Both files are base64 twice over, once as a whole and once
 * in their data lines, so decode_base64 runs at both levels.
 */
#include "updater/minisign.h"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace kestro::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The file's lines, each without its line end ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\r\nb\n" gives "a" and "b": a final line end adds no empty line, while empty lines in the
  // middle are kept. The views point into the given text, which must outlive them.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const MinisignKey& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing, and OpenSSL expects null here.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 is a mismatch and negative values are errors, so the result must not
  // be tested as a plain truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Gives the raw 64 bytes, not hex, since those are what an "ED" signature covers.
std::string blake2b_512(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_blake2b512(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  // Together with the padding check this refuses unpadded text. At most two '=' count as padding,
  // so "A===" fails with a bad character at position 1.
  if (text.size() % 4 != 0) return fail(std::string("invalid base64 length"));
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // OpenSSL's decoder passes over white space; the text is checked first so
  // only the alphabet and the final padding get through.
  const std::size_t bad = text.substr(0, text.size() - pad).find_first_not_of(kBase64Alphabet);
  if (bad != std::string_view::npos) return fail("invalid base64 character at position " + std::to_string(bad));
  // Sized for full groups of three. "TQ==" reserves 3 bytes, the decoder reports 3, and the two
  // padding bytes are cut off to leave 1.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return fail(std::string("invalid base64"));
  // The padding comes back as zero bytes.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

Result<MinisignKey> parse_minisign_public_key(std::string_view base64_key_file) {
  auto file = decode_base64(base64_key_file);
  if (!file) return fail("the update key is not base64: " + file.error().message);
  // The lines are views into the decoded file, which has to stay alive while they are used.
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail(std::string("the update key is not a minisign public key file"));
  }
  auto raw = decode_base64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the exact size keeps the copies below
  // within bounds.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return fail(std::string("the update key is not an Ed25519 minisign public key"));
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
  std::memcpy(key.public_key.data(), raw->data() + 10, key.public_key.size());
  return key;
}

Status verify_minisign(const MinisignKey& key, std::string_view signature, std::string_view bytes) {
  auto file = decode_base64(signature);
  if (!file) return fail("the signature is not base64: " + file.error().message);
  const auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail(std::string("the signature is not a minisign signature file"));
  }
  auto raw = decode_base64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74, so the fixed offsets below stay
  // in range.
  if (!raw || raw->size() != 74) return fail(std::string("the signature line cannot be decoded"));
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail(std::string("unsupported signature algorithm"));
  // The id only selects the message for a package signed with a different key. It proves nothing
  // by itself; the proof is the check against the public key below.
  if (std::memcmp(raw->data() + 2, key.key_id.data(), key.key_id.size()) != 0) {
    return fail(std::string("the package was signed with another key"));
  }
  const std::string_view sig = std::string_view(*raw).substr(10, 64);
  const bool prehashed = algorithm == "ED";
  const std::string digest = prehashed ? blake2b_512(bytes) : std::string();
  // "Ed" verifies the package bytes themselves, "ED" their digest. The algorithm field is
  // case-sensitive and decides which.
  if (!ed25519_verify(key, sig, prehashed ? std::string_view(digest) : bytes)) {
    return fail(std::string("the package's signature does not match"));
  }
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return fail(std::string("the global signature cannot be decoded"));
  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  // The global signature covers the 64 signature bytes followed by the comment text, without the
  // "trusted comment: " prefix and without the line end. Including either would make a good file
  // fail.
  std::string signed_comment(sig);
  signed_comment += trusted;
  if (!ed25519_verify(key, *global, signed_comment)) {
    return fail(std::string("the signature's trusted comment does not match"));
  }
  return ok();
}

}  // namespace kestro::updater
