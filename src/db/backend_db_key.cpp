/*
 * Gets the backend database's current and retired keys from the credential store, making the first
 * and importing the second where needed. The logic works on KeyEntry, and the last two functions
 * bind it to the real entries. Both paths write only when the entry is absent, then read it back
 * before relying on it. They may run in either order, because making a current key accepts either
 * the `.db_key` file or a stored retired key as a sign that the old key is still at hand.
 */
#include "db/backend_db_key.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/hex.h"
#include "db/erase.h"
#include "db/sqlite.h"
#include "identity/vault_key.h"

namespace kestro::db {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotAKey = "keychain entry exists but is not a 64-hex key — left untouched";
constexpr std::string_view kRefuseNewKey =
    "local.db is encrypted but its key is in neither the keychain nor .db_key — refusing to create a new key, "
    "which would make it unreadable";
constexpr std::string_view kCurrentNotKept = "keychain did not return the key just stored";
constexpr std::string_view kRetiredNotKept = "keychain did not return the retired key just stored";
constexpr std::string_view kRetiredDiffers = "a different retired key is already stored — left untouched";
constexpr std::string_view kOldKeyUnreadable = ".db_key unreadable: ";

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; });
}
bool is_current_key(std::string_view text) { return text.size() == 64 && all_hex(text); }
// Has no upper limit, unlike a current key: 80 hex digits pass here but fail is_current_key.
bool is_retired_key(std::string_view text) { return text.size() >= 64 && all_hex(text); }

bool backend_path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The old key file's text: nullopt when it does not exist.
Result<std::optional<std::string>> read_old_key_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling `.db_key` link counts as present and is
  // reported as unreadable instead of passing for a missing file.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string(kOldKeyUnreadable) + std::error_code(errno, std::generic_category()).message());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::string(kOldKeyUnreadable) + "read error");
  if (!is_valid_utf8(text)) return fail(std::string(kOldKeyUnreadable) + "stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

// A missing or empty file holds no data that a new key could make unreadable, so it does not count
// as encrypted.
bool encrypted_backend_db(const fs::path& backend_dir) {
  const fs::path db = backend_dir / kBackendDbName;
  std::error_code ec;
  const auto size = fs::file_size(db, ec);
  return !ec && size > 0 && !is_plaintext_database(db);
}

// A failed read counts as no retired key. That leans towards refusal, since the caller then needs
// the file, or a database that is not encrypted, to go on.
bool holds_retired_key(KeyEntry* retired) {
  if (retired == nullptr) return false;
  auto text = retired->get();
  return text && *text && is_retired_key(**text);
}

}  // namespace

CredentialKeyEntry::CredentialKeyEntry(platform::CredentialStore& store, std::string_view user)
    : store_(store), address_{std::string(platform::kServiceKestroAi), std::string(user)} {}

// Separates "no entry" from a failed read: the first lets the callers create an entry, the second
// must stop them, or a key that is merely out of reach could be replaced.
Result<std::optional<std::string>> CredentialKeyEntry::get() {
  auto text = platform::read_credential(store_, address_);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().no_entry()) return std::optional<std::string>();
  return fail("keychain read failed: " + text.error().text);
}

Status CredentialKeyEntry::set(std::string_view value) {
  if (auto written = platform::write_credential(store_, address_, value); !written) {
    return fail("keychain write failed: " + written.error().text);
  }
  return ok();
}

Result<std::string> get_or_create_backend_db_key_in(KeyEntry& current, const fs::path& backend_dir, KeyEntry* retired) {
  KESTRO_TRY(auto stored, current.get());
  if (stored) {
    // A malformed entry is an error, not an absence; treating it as absent would overwrite
    // whatever it holds.
    if (!is_current_key(*stored)) return fail(std::string(kNotAKey));
    return std::move(*stored);
  }
  // The file counts by its existence alone, even when its text is too short for a key, while the
  // retired entry must hold a well-formed one.
  const bool old_key_known = backend_path_exists(backend_dir / kOldKeyFileName) || holds_retired_key(retired);
  if (!old_key_known && encrypted_backend_db(backend_dir)) return fail(std::string(kRefuseNewKey));

  const std::string key = identity::make_vault_key_text();
  KESTRO_TRY_STATUS(current.set(key));
  // A store may report success without keeping the value. Handing out such a key would let a
  // database be written that the next start could not open.
  KESTRO_TRY(auto read_back, current.get());
  if (!read_back || *read_back != key) return fail(std::string(kCurrentNotKept));
  return key;
}

Result<std::optional<std::string>> store_retired_backend_db_key_in(KeyEntry& retired, const fs::path& backend_dir) {
  const fs::path old_key_file = backend_dir / kOldKeyFileName;
  KESTRO_TRY(auto file_text, read_old_key_file(old_key_file));
  std::optional<std::string> candidate;
  if (file_text) {
    // A key file often ends in a newline; untrimmed, that character would make all_hex reject the
    // whole text.
    const std::string_view trimmed = trim(*file_text);
    if (is_retired_key(trimmed)) candidate = std::string(trimmed);
  }

  // Without a usable key in the file, the stored entry is the only source. Here a failed read or a
  // malformed entry gives nullopt, not an error, and a file with unusable text stays where it is.
  if (!candidate) {
    auto stored = retired.get();
    if (stored && *stored && is_retired_key(**stored)) return std::move(*stored);
    return std::optional<std::string>();
  }

  KESTRO_TRY(auto stored, retired.get());
  // An entry that already equals the file's key, as after a run whose removal failed, needs no
  // write and goes straight on to the removal.
  if (!stored) {
    KESTRO_TRY_STATUS(retired.set(*candidate));
    KESTRO_TRY(auto read_back, retired.get());
    if (!read_back || *read_back != *candidate) return fail(std::string(kRetiredNotKept));
  } else if (*stored != *candidate) {
    return fail(std::string(kRetiredDiffers));
  }
  // The store holds the old key now; the file would only keep it on disk in
  // the clear. A removal that fails is tried again at the next run.
  std::error_code ec;
  fs::remove(old_key_file, ec);
  return candidate;
}

Result<std::string> get_or_create_backend_db_key(platform::CredentialStore& store, const fs::path& backend_dir) {
  CredentialKeyEntry current(store, platform::credential_entry::kBackendDbKey);
  CredentialKeyEntry retired(store, platform::credential_entry::kBackendDbKeyRetired);
  return get_or_create_backend_db_key_in(current, backend_dir, &retired);
}

Result<std::optional<std::string>> store_retired_backend_db_key(platform::CredentialStore& store,
                                                                const fs::path& backend_dir) {
  CredentialKeyEntry retired(store, platform::credential_entry::kBackendDbKeyRetired);
  return store_retired_backend_db_key_in(retired, backend_dir);
}

}  // namespace kestro::db
