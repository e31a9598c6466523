/*
 * Seals the vault key under a recovery code and later opens it again. Making an escrow takes the
 * key from the store through generate_recovery_code, wrap_vault_key and write_escrow_file, and
 * hands the code back once the file is in place. Restoring reads the file, derives the key again
 * from the typed code and the stored salt, and writes the opened text to the store. Both
 * directions go through derive_escrow_key, so a change to the normalising or the derivation leaves
 * existing escrows impossible to open.
 */
#include "backup_escrow/recovery_escrow.h"

#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fd_io.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/utf8.h"
#include "identity/aes_gcm.h"
#include "identity/vault_key.h"
#include "platform/credential_store.h"
#include "text/code_groups.h"

namespace kestro::backup_escrow {
namespace {

constexpr std::string_view kLogTarget = "kestro_desktop::backup_escrow";
// 160 bits, which is exactly 32 characters of 5 bits, so a code has no partly filled last
// character.
constexpr std::size_t kCodeBytes = 20;
constexpr std::size_t kCodeGroup = 4;
constexpr std::size_t kSaltBytes = 16;
constexpr std::uint8_t kEscrowVersion = 1;
// An escrow holds a few hundred bytes; anything far larger is not one.
constexpr std::size_t kEscrowReadLimit = 1 << 20;

constexpr std::string_view kMissing =
    "ESCROW_MISSING: this backup carried no recovery escrow (created before recovery was set up, or already "
    "removed). It can only be restored on the machine that made it.";
constexpr std::string_view kWrongCode = "RECOVERY_CODE_INVALID: wrong recovery code or corrupt escrow";
// The 16 is written out here and has to change together with kSaltBytes.
constexpr std::string_view kSaltInvalid = "ESCROW_SALT_INVALID: expected 16 bytes";

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The hex text decoded, or `code` followed by the decoder's description.
Result<std::vector<std::uint8_t>> decode_member(std::string_view hex, std::string_view code) {
  auto bytes = decode_hex(hex);
  // `code` brings its own colon and space: "ESCROW_SALT_DECODE: " and "Odd number of digits" are
  // simply joined.
  if (!bytes) return fail(fmt::format("{}{}", code, bytes.error().message));
  return std::move(*bytes);
}

// Takes 5 bits at a time from the top and fills the last character with zero bits. The single byte
// 0xFF gives 31 ("Z") and leaves 111, which becomes 11100 = 28 ("W"), so the result is "ZW". At
// most 4 bits wait when a byte is added, so the high bits that shifting pushes out of `buffer`
// have already been written.
std::string base32_msb_first(std::span<const std::uint8_t> bytes) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kRecoveryAlphabet[(buffer >> bits) & 0x1F]);
    }
  }
  if (bits > 0) out.push_back(kRecoveryAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

}  // namespace

std::string generate_recovery_code() {
  std::array<std::uint8_t, kCodeBytes> raw{};
  identity::fill_os_random(raw);
  std::string plain = base32_msb_first(raw);
  wipe_bytes(raw);
  std::string code;
  for (std::string_view group : text::split_code_groups(plain, kCodeGroup)) {
    if (!code.empty()) code.push_back('-');
    code.append(group);
  }
  wipe_text(plain);
  return code;
}

std::string normalise_recovery_code(std::string_view typed) {
  std::string out;
  for (char raw : typed) {
    char c = (raw >= 'a' && raw <= 'z') ? static_cast<char>(raw - 'a' + 'A') : raw;
    // Comes after the upper-casing so that i, l and o are caught too. What is kept is therefore
    // always in kRecoveryAlphabet, and a typed code yields the same characters as the generated
    // one.
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'U');
    if (keep) out.push_back(c);
  }
  return out;
}

Result<EscrowKey> derive_escrow_key(std::string_view recovery_code, std::span<const std::uint8_t> salt) {
  std::string normalised = normalise_recovery_code(recovery_code);
  auto key = derive_argon2id_key(normalised, salt);
  // Wiped before the result is looked at, so the failure return leaves no copy here either.
  wipe_text(normalised);
  if (!key) return fail(fmt::format("ESCROW_KDF: {}", key.error().message));
  return std::move(*key);
}

Result<BackupEscrow> wrap_vault_key(std::string_view vault_key, std::string_view recovery_code) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  identity::fill_os_random(salt);
  KESTRO_TRY(EscrowKey key, derive_escrow_key(recovery_code, salt));
  std::array<std::uint8_t, identity::kGcmNonceBytes> nonce{};
  identity::fill_os_random(nonce);
  // The sealed bytes include the 16-byte GCM tag: a key text of 64 characters gives 80 bytes, or
  // 160 hex digits in the file.
  auto sealed = identity::aes_gcm_seal(key.bytes(), nonce, text_bytes(vault_key));
  if (!sealed) return fail(fmt::format("ESCROW_ENCRYPT: {}", sealed.error().message));
  return BackupEscrow{
      .v = kEscrowVersion, .salt = to_hex(salt), .nonce = to_hex(nonce), .wrapped_key = to_hex(*sealed)};
}

std::filesystem::path escrow_file_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kEscrowFileName;
}

Status write_escrow_file(const std::filesystem::path& path, const BackupEscrow& escrow) {
  const std::string text = serialize_backup_escrow(escrow);
  // A bare file name has an empty parent path, which create_directories could not create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  auto written = replace_file_private(path, text);
  if (!written) return fail(fmt::format("ESCROW_WRITE: {}", written.error().message));
  return ok();
}

Result<std::optional<std::string>> ensure_backup_escrow_file(platform::CredentialStore& store,
                                                             const std::filesystem::path& path) {
  if (backup_escrow_exists(path)) return std::optional<std::string>();
  std::optional<std::string> vault_key = identity::read_vault_key_text(store);
  if (!vault_key) return std::optional<std::string>();
  std::string code = generate_recovery_code();
  auto escrow = wrap_vault_key(*vault_key, code);
  wipe_text(*vault_key);
  if (!escrow) return fail(std::move(escrow).error());
  // A failed write returns here, so the caller does not get a code for an escrow that was not
  // written.
  KESTRO_TRY_STATUS(write_escrow_file(path, *escrow));
  log::info(kLogTarget, "recovery escrow written");
  return std::optional<std::string>(std::move(code));
}

bool backup_escrow_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

Status restore_vault_key_from_escrow(platform::CredentialStore& store, const std::filesystem::path& path,
                                     std::string_view typed_code) {
  if (!backup_escrow_exists(path)) return fail(std::string(kMissing));
  auto text = read_file_no_follow(path, kEscrowReadLimit);
  if (!text) return fail(fmt::format("ESCROW_READ: {}", text.error().message));
  if (auto fault = utf8::fault_description(*text)) return fail(fmt::format("ESCROW_READ: {}", *fault));
  auto escrow = deserialize_backup_escrow(*text);
  if (!escrow) return fail(fmt::format("ESCROW_PARSE: {}", escrow.error().message));
  if (escrow->v != kEscrowVersion) return fail(fmt::format("ESCROW_VERSION_UNSUPPORTED: {}", escrow->v));
  KESTRO_TRY(auto salt, decode_member(escrow->salt, "ESCROW_SALT_DECODE: "));
  // Checked before the derivation, so a salt of the wrong length does not cost a slow key
  // derivation.
  if (salt.size() != kSaltBytes) return fail(std::string(kSaltInvalid));
  KESTRO_TRY(EscrowKey key, derive_escrow_key(typed_code, salt));
  KESTRO_TRY(auto nonce, decode_member(escrow->nonce, "ESCROW_NONCE_DECODE: "));
  // The fixed-size span below requires exactly this many bytes. A wrong length shares the text of
  // a wrong code.
  if (nonce.size() != identity::kGcmNonceBytes) return fail(std::string(kWrongCode));
  KESTRO_TRY(auto sealed, decode_member(escrow->wrapped_key, "ESCROW_CT_DECODE: "));
  auto opened = open_sealed_text(key, std::span<const std::uint8_t, identity::kGcmNonceBytes>(nonce), sealed);
  // Two levels of result: the outer one fails when the opened bytes are not valid text, the inner
  // one is empty when the GCM tag does not match. A wrong code and a changed ciphertext both end
  // in the second and cannot be told apart.
  if (!opened) return fail(fmt::format("ESCROW_UTF8: {}", opened.error().message));
  if (!*opened) return fail(std::string(kWrongCode));
  std::string vault_key = std::move(**opened);
  const platform::CredentialAddress address{std::string(platform::kServiceKestroAi),
                                            std::string(platform::credential_entry::kVaultKey)};
  auto stored = platform::write_credential(store, address, vault_key);
  wipe_text(vault_key);
  if (!stored) return fail(fmt::format("KEYRING_WRITE: {}", stored.error().text));
  log::info(kLogTarget, "vault key restored from the recovery escrow");
  return ok();
}

}  // namespace kestro::backup_escrow
