// The master PIN and its lockout.
//
// Two PIN stores with one lockout: the credential-store PIN (entry
// "master-pin") and the identity PIN (config rows "master_pin_hash" and
// "master_pin_length"). Both count failures in the credential-store entries
// "pin-attempts" and "pin-lockout-ts": five consecutive failures in either
// lock both for 300 seconds, a match in either clears the count.
//
// PINs are stored as Argon2id PHC strings (v=19, m=19456, t=2, p=1, 16-byte
// salt, 32-byte hash); any Argon2 PHC string verifies with the parameters it
// records.
//
// A check cannot be cheated by a store that fails: it reads both counters
// and writes its failure count (at the fifth failure also the lockout time)
// before it verifies the PIN, and a match then clears them. A counter that
// cannot be read (for any reason but a missing entry) or written stops the
// check with the store's text and the PIN stays unverified.
//
// Every operation here is serialised by one process-wide lock, so
// concurrent checks count one by one. They hash and call the credential store
// and the database: blocking calls for the blocking pool or the event-loop
// thread, never a runtime task thread. No PIN, hash or counter value is
// logged or put into an error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "db/pool.h"
#include "governor/governor.h"
#include "platform/credential_store.h"

namespace kestro::vault_session {

inline constexpr std::uint32_t kPinMaxAttempts = 5;
inline constexpr std::uint64_t kPinLockoutUnitSecs = 300;
inline constexpr std::size_t kIdentityPinMinChars = 4;

inline constexpr std::string_view kPinNotSetText = "PIN not set. Call set_master_pin first.";
inline constexpr std::string_view kPinTooShortText = "VALIDATION_ERR: PIN must be at least 4 characters.";
inline constexpr std::string_view kOldPinIncorrectText = "WRONG_PIN: Old PIN is incorrect.";
inline constexpr std::string_view kPinAlreadySetText = "PIN_ALREADY_SET: A master PIN is already set.";
inline constexpr std::string_view kIdentityPinAlreadySetText =
    "PIN_ALREADY_SET: A master PIN is already set. Use identity_reset_pin to change it.";

// Whole seconds since 1970-01-01 UTC on `clock`; 0 when it reads earlier.
std::uint64_t unix_time_now(const Clock& clock);

// A stored counter: an unsigned decimal that may begin with "+"; nothing
// for an empty or malformed text or one above `max`.
std::optional<std::uint64_t> parse_pin_counter(std::string_view text, std::uint64_t max);

// A fresh Argon2id PHC string of `pin`; a hashing failure is the library's text.
Result<std::string> hash_master_pin(std::string_view pin);

struct PinStatus {
  bool locked = false;
  std::uint64_t lockout_secs_remaining = 0;
  std::uint64_t remaining_attempts = kPinMaxAttempts;
};

// Nothing when not locked, else the seconds left. An expired lockout is
// cleared. A counter that cannot be read is the store's text.
Result<std::optional<std::uint64_t>> pin_lockout_remaining(platform::CredentialStore& store, const Clock& clock);
// Deletes "pin-lockout-ts", then "pin-attempts"; failures are ignored.
void clear_pin_lockout(platform::CredentialStore& store);

// The setters make the vault key when it is missing, only as the start
// would (db::vault_key_for over `app_data_dir`): with an encrypted database
// or snapshot there and no key, they fail with the start's error and write
// nothing.

// The credential-store PIN.
Status set_master_pin(platform::CredentialStore& store, const std::filesystem::path& app_data_dir,
                      std::string_view pin);
Status verify_master_pin(platform::CredentialStore& store, const Clock& clock, std::string_view pin);
Result<PinStatus> get_pin_status(platform::CredentialStore& store, const Clock& clock);

// The identity PIN.
Status store_master_pin_hash(const db::DbPool& pool, platform::CredentialStore& store,
                             const std::filesystem::path& app_data_dir, std::string_view pin);
// True on a match, false when no identity PIN is stored, else an error
// (lockout, wrong PIN, database, malformed hash).
Result<bool> check_master_pin_hash(const db::DbPool& pool, platform::CredentialStore& store, const Clock& clock,
                                   std::string_view pin);
// The commands: each opens the vault session unlocked on success.
Status identity_set_pin(const db::DbPool& pool, platform::CredentialStore& store, const governor::Governor& governor,
                        const std::filesystem::path& app_data_dir, std::string_view pin);
// 0 without an identity PIN, else its stored length (4 when unreadable).
Result<std::uint32_t> identity_has_pin(const db::DbPool& pool);
Status identity_reset_pin(const db::DbPool& pool, platform::CredentialStore& store, const Clock& clock,
                          const governor::Governor& governor, const std::filesystem::path& app_data_dir,
                          std::string_view old_pin, std::string_view new_pin);

}  // namespace kestro::vault_session
