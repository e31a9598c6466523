#include "config/config_store.h"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "identity/vault_key.h"

namespace kestro::config {
namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kSecretSuffixes[] = {"_token", "_key", "_secret", "_password", "_credential"};

constexpr std::string_view kNotEncrypted = "NOT_ENCRYPTED";
constexpr std::string_view kHexFailed = "DECRYPT_ERR: hex decode failed: ";
constexpr std::string_view kBlobTooShort = "DECRYPT_ERR: blob too short";
constexpr std::string_view kAuthFailed = "DECRYPT_ERR: authentication failed — wrong key or corrupt data";
constexpr std::string_view kInvalidUtf8 = "DECRYPT_ERR: invalid UTF-8: ";
constexpr std::string_view kPinOwnedRefusal =
    "{} belongs to the master PIN and changes only through the PIN commands, which check the current PIN";

using Bytes = std::vector<std::uint8_t>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t utf8_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC0 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  return 1;
}

Result<Bytes> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail(fmt::format("{}Odd number of digits", kHexFailed));
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    for (std::size_t k = i; k < i + 2; ++k) {
      if (hex_value(hex[k]) < 0) {
        const auto width = std::min(utf8_width(static_cast<unsigned char>(hex[k])), hex.size() - k);
        return fail(fmt::format("{}Invalid character '{}' at position {}", kHexFailed, hex.substr(k, width), k));
      }
    }
    out.push_back(static_cast<std::uint8_t>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1])));
  }
  return out;
}

// The description of the first fault in `bytes`, or nothing when they are
// valid UTF-8.
std::optional<std::string> utf8_fault(const Bytes& bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t c = bytes[i + k];
      const bool fits = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!fits) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

std::string openssl_failure(std::string_view what) { return fmt::format("AES-256-GCM {} failed", what); }

Result<Bytes> seal(const identity::VaultKey& key, std::string_view plaintext) {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  identity::fill_os_random(nonce);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(openssl_failure("context"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return fail(openssl_failure("set-up"));
  }
  Bytes out(nonce.begin(), nonce.end());
  out.resize(kNonceBytes + plaintext.size() + kTagBytes);
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &written,
                        reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size())) != 1) {
    return fail(openssl_failure("encryption"));
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + written, &final_len) != 1) {
    return fail(openssl_failure("encryption"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + kNonceBytes + plaintext.size()) != 1) {
    return fail(openssl_failure("tag"));
  }
  return out;
}

std::optional<Bytes> open_blob(const identity::VaultKey& key, const Bytes& blob) {
  if (blob.size() < kNonceBytes + kTagBytes) return std::nullopt;
  const std::size_t text_len = blob.size() - kNonceBytes - kTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), blob.data()) != 1) {
    return std::nullopt;
  }
  Bytes plain(text_len + 1);  // never zero-sized
  int written = 0;
  if (text_len > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &written, blob.data() + kNonceBytes,
                                        static_cast<int>(text_len)) != 1) {
    return std::nullopt;
  }
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy(blob.end() - kTagBytes, blob.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1) return std::nullopt;
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_len) != 1) return std::nullopt;
  plain.resize(text_len);
  return plain;
}

// The stored value opened for reading. Only a secret key's value is ever
// sealed; a plain setting is returned as stored, also when the user's text
// happens to begin with "ENC:".
Result<std::string> open_stored(platform::CredentialStore& store, std::string_view key, std::string value) {
  if (!is_secret_config_key(key) || !is_sealed_value(value)) return value;
  return decrypt_config_value(store, value);
}

}  // namespace

bool is_pin_owned_config_key(std::string_view key) { return key == kMasterPinHashKey || key == kMasterPinLengthKey; }

bool is_secret_config_key(std::string_view key) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<std::int32_t>(key.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  for (std::string_view suffix : kSecretSuffixes) {
    if (lower.size() >= suffix.size() && std::string_view(lower).substr(lower.size() - suffix.size()) == suffix) {
      return true;
    }
  }
  return false;
}

bool is_sealed_value(std::string_view value) { return value.starts_with(kSealedPrefix); }

Result<std::string> encrypt_config_value(platform::CredentialStore& store, std::string_view plaintext) {
  auto key = identity::read_vault_key(store);
  if (!key) return fail(std::string(kVaultLockedSeal));
  KESTRO_TRY(Bytes sealed, seal(*key, plaintext));
  return std::string(kSealedPrefix) + json::to_hex(sealed);
}

Result<std::string> decrypt_config_value(platform::CredentialStore& store, std::string_view sealed) {
  if (!is_sealed_value(sealed)) return fail(std::string(kNotEncrypted));
  KESTRO_TRY(Bytes blob, decode_hex(sealed.substr(kSealedPrefix.size())));
  if (blob.size() < kNonceBytes) return fail(std::string(kBlobTooShort));
  auto key = identity::read_vault_key(store);
  if (!key) return fail(std::string(kVaultLockedOpen));
  auto plain = open_blob(*key, blob);
  if (!plain) return fail(std::string(kAuthFailed));
  if (auto fault = utf8_fault(*plain)) return fail(fmt::format("{}{}", kInvalidUtf8, *fault));
  return std::string(plain->begin(), plain->end());
}

constexpr std::string_view kSelectValueSql = "SELECT value FROM config WHERE key = ?1";

Result<std::optional<std::string>> select_value(const db::DbPool& pool, std::string_view key) {
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY(auto row, connection->query_one(kSelectValueSql, key));
  if (!row) return std::optional<std::string>();
  KESTRO_TRY(std::string value, row->text("value"));
  return std::optional<std::string>(std::move(value));
}

Result<std::optional<std::string>> read_config_value(const db::DbPool& pool, platform::CredentialStore& store,
                                                     std::string_view key) {
  KESTRO_TRY(auto value, select_value(pool, key));
  if (!value) return value;
  auto opened = open_stored(store, key, std::move(*value));
  if (!opened) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*opened));
}

constexpr std::string_view kUpsertSql =
    "INSERT INTO config (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP";

Status write_config_value(const db::DbPool& pool, platform::CredentialStore& store, std::string_view key,
                          std::string_view value) {
  std::string stored(value);
  if (is_secret_config_key(key)) {
    KESTRO_TRY(stored, encrypt_config_value(store, value));
  }
  KESTRO_TRY(auto connection, pool.acquire());
  KESTRO_TRY_STATUS(connection->execute(kUpsertSql, key, stored));
  return ok();
}

Result<json::Value> config_get(const db::DbPool& pool, platform::CredentialStore& store, std::string_view key) {
  KESTRO_TRY(auto value, select_value(pool, key));
  if (!value) return json::Value();
  KESTRO_TRY(std::string opened, open_stored(store, key, std::move(*value)));
  return json::Value(std::move(opened));
}

constexpr std::string_view kSelectAllSql = "SELECT key, value FROM config";

Result<json::Value> config_get_all(const db::DbPool& pool, platform::CredentialStore& store) {
  std::vector<db::Row> rows;
  {
    KESTRO_TRY(auto connection, pool.acquire());
    KESTRO_TRY(rows, connection->query(kSelectAllSql));
  }
  json::Object all;
  for (const auto& row : rows) {
    KESTRO_TRY(std::string key, row.text("key"));
    KESTRO_TRY(std::string value, row.text("value"));
    if (is_pin_owned_config_key(key)) continue;
    auto opened = open_stored(store, key, std::move(value));
    all[std::move(key)] = opened ? json::Value(std::move(*opened)) : json::Value();
  }
  return json::Value(std::move(all));
}

Result<json::Value> config_set(const db::DbPool& pool, platform::CredentialStore& store, std::string_view key,
                               std::string_view value) {
  if (is_pin_owned_config_key(key)) return fail(fmt::format(fmt::runtime(kPinOwnedRefusal), key));
  KESTRO_TRY_STATUS(write_config_value(pool, store, key, value));
  return json::Value(true);
}

}  // namespace kestro::config
