// The recovery escrow: a second copy of the vault key in the file
// "vault-key.escrow" of the application data folder, sealed (AES-256-GCM)
// under a key derived from a recovery code that the user is shown once. A
// restore on another workstation, or after the credential store was lost,
// types the code and writes the key back.
//
// Every function blocks (files, the credential store, a 19 MiB key
// derivation); the dispatcher runs the commands on the delivering thread.
// No code, key or derived key is logged or kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backup_escrow/escrow_kdf.h"
#include "backup_escrow/escrow_records.h"
#include "base/result.h"

namespace kestro::platform {
class CredentialStore;
}

namespace kestro::backup_escrow {

inline constexpr std::string_view kEscrowFileName = "vault-key.escrow";
// The base32 alphabet of recovery codes: no I, L, O or U.
inline constexpr std::string_view kRecoveryAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// 20 fresh random bytes in base32, cut into 8 groups of 4 joined by "-".
std::string generate_recovery_code();

// Upper-cases ASCII letters, reads I and L as 1 and O as 0, and drops U and
// everything that is neither a digit nor a letter A to Z.
std::string normalise_recovery_code(std::string_view typed);

// A failure is "ESCROW_KDF: " and the derivation's description.
Result<EscrowKey> derive_escrow_key(std::string_view recovery_code, std::span<const std::uint8_t> salt);

// The vault key sealed under a fresh salt and nonce.
Result<BackupEscrow> wrap_vault_key(std::string_view vault_key, std::string_view recovery_code);

std::filesystem::path escrow_file_path(const std::filesystem::path& app_data_dir);

// Creates the parent folder when missing, then replaces the file as a whole
// (a 0600 temporary file beside it, flushed, renamed over it): a failure
// ("ESCROW_WRITE: " and the file system's description) leaves the old file.
Status write_escrow_file(const std::filesystem::path& path, const BackupEscrow& escrow);

// The new code when this call made the escrow; nothing when a file is
// already at `path` (the key is then not read) or no vault key is stored.
Result<std::optional<std::string>> ensure_backup_escrow_file(platform::CredentialStore& store,
                                                             const std::filesystem::path& path);

// Whether anything exists at `path`; the file is not opened.
bool backup_escrow_exists(const std::filesystem::path& path);

// Opens the escrow at `path` with the typed code and stores the key as the
// vault key. Nothing is written to the store unless every check passed.
Status restore_vault_key_from_escrow(platform::CredentialStore& store, const std::filesystem::path& path,
                                     std::string_view typed_code);

}  // namespace kestro::backup_escrow
