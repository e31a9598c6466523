/*
 * Checks, sets and replaces two kinds of PIN, one kept in the credential store and one in config
 * rows, while both share the same failure counters. A check runs in a fixed order: refuse while a
 * lockout runs, fetch the stored hash, test its format, count a failure in advance, verify, and
 * clear the counters on a match. Setting a PIN first makes sure of the vault key, then hashes,
 * writes and clears the counters. Public functions that touch the counters take one mutex and pass
 * the work to helpers that expect it to be held, and the identity commands open the vault session
 * only after releasing it.
 */
#include "vault_session/master_pin.h"

#include <argon2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "config/config_store.h"
#include "db/open_db.h"
#include "identity/vault_key.h"

namespace kestro::vault_session {
namespace {

// These costs apply to new hashes only. Verification takes its parameters from the stored string,
// so changing them leaves existing PINs usable. The memory figure is in KiB: 19456 is 19 MiB for
// each hash.
constexpr std::uint32_t kArgonTimeCost = 2;
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kArgonSaltBytes = 16;
constexpr std::size_t kArgonHashBytes = 32;

// The counters live in the one credential store of the process, so one lock
// serialises every reader and writer of them in this process.
std::mutex& pin_mutex() {
  // Not recursive: code that already holds it must call the helpers ending in _locked, because a
  // public function would lock it a second time on the same thread.
  static std::mutex mutex;
  return mutex;
}

platform::CredentialAddress pin_entry(std::string_view user) {
  return {std::string(platform::kServiceKestroAi), std::string(user)};
}

// A counter entry: nothing when missing or malformed; a store failure other
// than a missing entry is the store's text.
Result<std::optional<std::uint64_t>> read_counter(platform::CredentialStore& store, std::string_view user,
                                                  std::uint64_t max) {
  // A missing entry and a malformed text both come back as nothing, but any other store failure is
  // an error. Callers depend on that difference to stop a check when the store cannot be read.
  auto text = platform::read_credential(store, pin_entry(user));
  if (!text) {
    if (text.error().no_entry()) return std::optional<std::uint64_t>();
    return fail(platform::to_error(text.error()));
  }
  return parse_pin_counter(*text, max);
}

Result<std::uint32_t> read_pin_attempts(platform::CredentialStore& store) {
  KESTRO_TRY(auto attempts, read_counter(store, platform::credential_entry::kPinAttempts, UINT32_MAX));
  // No entry counts as zero failures. The narrowing cast loses nothing, since the read already
  // rejected values above UINT32_MAX.
  return static_cast<std::uint32_t>(attempts.value_or(0));
}

Status write_counter(platform::CredentialStore& store, std::string_view user, std::uint64_t value) {
  auto written = platform::write_credential(store, pin_entry(user), std::to_string(value));
  if (!written) return fail(platform::to_error(written.error()));
  return ok();
}

std::string locked_text(std::uint64_t secs) {
  return "LOCKED: Too many failed attempts. Try again in " + std::to_string(secs) + " seconds.";
}

// Here n includes the attempt just made. With n = 1 the text promises 4 more attempts, with n = 4
// it promises 1, and with n = 5 it reports a lockout of 5 / 5 * 300 = 300 seconds. The early
// return also keeps the unsigned subtraction below from wrapping.
std::string failure_text(std::uint32_t n) {
  if (n >= kPinMaxAttempts) {
    return "LOCKED: " + std::to_string(n) + " failed attempts. Vault locked for " +
           std::to_string(static_cast<std::uint64_t>(n / kPinMaxAttempts) * kPinLockoutUnitSecs) + " seconds.";
  }
  return "WRONG_PIN: Incorrect PIN. " + std::to_string(kPinMaxAttempts - n) + " attempt(s) remaining before lockout.";
}

std::string argon_text(int code) { return argon2_error_message(code); }

// ---- PHC strings ---------------------------------------------------------------

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Unpadded standard Base64; nothing for another alphabet or a bad length.
std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  // Each character carries 6 bits, so one left over after groups of four cannot hold a byte. The
  // other lengths round down: 22 characters give 16 bytes and 43 give 32, the salt and hash sizes
  // used here.
  if (text.size() % 4 == 1) return std::nullopt;
  for (char c : text) {
    if (base64_value(c) < 0) return std::nullopt;
  }
  return text.size() * 3 / 4;
}

// Consumes the name and the digits after it, so "m=19456,t=2" with the name "m=" yields 19456 and
// leaves ",t=2". On failure the name may already be gone from the view, so the caller must give up
// and not try another reading.
bool take_number(std::string_view& text, std::string_view name, std::uint64_t& out) {
  if (text.substr(0, name.size()) != name) return false;
  text.remove_prefix(name.size());
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ec != std::errc() || ptr == text.data() || out > UINT32_MAX) return false;
  text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
  return true;
}

bool take(std::string_view& text, std::string_view literal) {
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}

// The Argon2 variant of a PHC string that the library will accept, checked
// without hashing so that a malformed string is refused before anything is
// counted.
std::optional<argon2_type> phc_type(std::string_view phc) {
  argon2_type type{};
  // The closing dollar sign is part of each literal, so "$argon2i$" cannot match the start of an
  // "$argon2id$" string. The view is a local copy, and consuming it leaves the caller's string
  // intact.
  if (take(phc, "$argon2id$")) {
    type = Argon2_id;
  } else if (take(phc, "$argon2i$")) {
    type = Argon2_i;
  } else if (take(phc, "$argon2d$")) {
    type = Argon2_d;
  } else {
    return std::nullopt;
  }
  // The version field is optional in the string; without it the hash counts as version 1.0 of
  // Argon2.
  std::uint64_t version = ARGON2_VERSION_10;
  if (phc.substr(0, 2) == "v=") {
    if (!take_number(phc, "v=", version) || !take(phc, "$")) return std::nullopt;
  }
  if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) return std::nullopt;
  std::uint64_t m = 0, t = 0, p = 0;
  if (!take_number(phc, "m=", m) || !take(phc, ",") || !take_number(phc, "t=", t) || !take(phc, ",") ||
      !take_number(phc, "p=", p) || !take(phc, "$")) {
    return std::nullopt;
  }
  // Argon2 needs at least 8 KiB of memory for each lane, so p=1 requires m to be 8 or more. The
  // product cannot overflow, as both numbers are 64-bit and were capped at UINT32_MAX when read.
  if (t < ARGON2_MIN_TIME || p < ARGON2_MIN_LANES || p > ARGON2_MAX_LANES || m < 8 * p) return std::nullopt;
  const auto dollar = phc.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  // What is left is salt, dollar sign, hash. A further dollar sign would land in the hash part and
  // be refused there, since it is outside the Base64 alphabet.
  const auto salt = base64_decoded_size(phc.substr(0, dollar));
  const auto hash = base64_decoded_size(phc.substr(dollar + 1));
  if (!salt || !hash || *salt < ARGON2_MIN_SALT_LENGTH || *hash < ARGON2_MIN_OUTLEN) return std::nullopt;
  return type;
}

// Verifies `pin` against a PHC string that phc_type accepted.
Result<bool> verify_phc(const std::string& phc, argon2_type type, std::string_view pin) {
  // A mismatch is an ordinary false; other codes mean that the check could not be carried out and
  // become errors, so a caller cannot take them for a wrong PIN.
  const int code = argon2_verify(phc.c_str(), pin.data(), pin.size(), type);
  if (code == ARGON2_OK) return true;
  if (code == ARGON2_VERIFY_MISMATCH) return false;
  return fail(argon_text(code));
}

// ---- The lockout ------------------------------------------------------------------

Result<std::optional<std::uint64_t>> lockout_remaining_locked(platform::CredentialStore& store, const Clock& clock) {
  // Needs pin_mutex held, because it may delete the counters. The lockout time marks a lock, so
  // without it the failure count alone does not lock.
  KESTRO_TRY(auto since, read_counter(store, platform::credential_entry::kPinLockoutTs, UINT64_MAX));
  if (!since) return std::optional<std::uint64_t>();
  KESTRO_TRY(const std::uint32_t attempts, read_pin_attempts(store));
  const std::uint64_t now = unix_time_now(clock);
  // A clock set back to before the stored time counts as no time elapsed, which keeps the full
  // window and avoids an unsigned wrap.
  const std::uint64_t elapsed = now > *since ? now - *since : 0;
  // At least one unit applies even if the failure count is missing. With a lockout time of 1000, 5
  // failures and a clock at 1100, the window is 300, 100 has passed and 200 seconds remain. A
  // count of 10 would give 600.
  const std::uint64_t window = std::max<std::uint64_t>(attempts / kPinMaxAttempts, 1) * kPinLockoutUnitSecs;
  if (elapsed < window) return std::optional<std::uint64_t>(window - elapsed);
  // Expiry also removes the failure count, so the next check starts again from the first attempt.
  clear_pin_lockout(store);
  return std::optional<std::uint64_t>();
}

// The steps every check shares once the stored PHC string is known to be
// well formed: the failure is counted before the PIN is verified, so a
// store that takes no writes cannot give unlimited guesses.
Result<bool> count_and_verify(platform::CredentialStore& store, const Clock& clock, const std::string& phc,
                              argon2_type type, std::string_view pin) {
  KESTRO_TRY(const std::uint32_t previous, read_pin_attempts(store));
  // Stays at the maximum, since wrapping to 0 would hand out a new set of attempts.
  const std::uint32_t n = previous == UINT32_MAX ? previous : previous + 1;
  KESTRO_TRY_STATUS(write_counter(store, platform::credential_entry::kPinAttempts, n));
  // On the fifth attempt the lockout time is written before the result is known, even for a
  // correct PIN; the match below then removes it again. If verification itself fails with a
  // library error, the attempt stays counted.
  if (n >= kPinMaxAttempts) {
    KESTRO_TRY_STATUS(write_counter(store, platform::credential_entry::kPinLockoutTs, unix_time_now(clock)));
  }
  KESTRO_TRY(const bool match, verify_phc(phc, type, pin));
  // A wrong PIN leaves as an error, so this function returns true or an error and no caller sees
  // false from it.
  if (!match) return fail(failure_text(n));
  clear_pin_lockout(store);
  return true;
}

Status refuse_while_locked(platform::CredentialStore& store, const Clock& clock) {
  KESTRO_TRY(auto remaining, lockout_remaining_locked(store, clock));
  if (remaining) return fail(locked_text(*remaining));
  return ok();
}

Result<std::optional<std::string>> read_pin_hash_row(const db::DbPool& pool) {
  return config::read_config_row(pool, config::kMasterPinHashKey);
}

Result<bool> check_master_pin_hash_locked(const db::DbPool& pool, platform::CredentialStore& store, const Clock& clock,
                                          std::string_view pin) {
  // Comes before the hash is read, so during a lockout even the right PIN is refused, and the
  // refused attempt is not counted.
  KESTRO_TRY_STATUS(refuse_while_locked(store, clock));
  KESTRO_TRY(auto phc, read_pin_hash_row(pool));
  // False is reserved for no identity PIN being stored. Nothing has been counted at this point.
  if (!phc) return false;
  const auto type = phc_type(*phc);
  if (!type) return fail(argon_text(ARGON2_DECODING_FAIL));
  return count_and_verify(store, clock, *phc, *type, pin);
}

// Setting a PIN makes the vault key when it is missing, under the start's
// rule: never while an encrypted database or snapshot exists, which a new key
// would lock out for good. Checked before anything is written.
Status ensure_vault_key_for_pin(platform::CredentialStore& store, const std::filesystem::path& app_data_dir) {
  // Only the call's effect and its error matter here; the key itself is not used.
  KESTRO_TRY(const std::optional<std::string> key, db::vault_key_for(store, app_data_dir));
  (void)key;
  return ok();
}

Status store_master_pin_hash_locked(const db::DbPool& pool, platform::CredentialStore& store,
                                    const std::filesystem::path& app_data_dir, std::string_view pin) {
  // Key and hash come before the first row is written, so a failure in either leaves the stored
  // PIN as it was. The lockout is cleared last, once both rows are in place.
  KESTRO_TRY_STATUS(ensure_vault_key_for_pin(store, app_data_dir));
  KESTRO_TRY(const std::string phc, hash_master_pin(pin));
  KESTRO_TRY_STATUS(config::write_config_row(pool, config::kMasterPinHashKey, phc));
  KESTRO_TRY_STATUS(config::write_config_row(pool, config::kMasterPinLengthKey, std::to_string(pin.size())));
  clear_pin_lockout(store);
  return ok();
}

}  // namespace

std::uint64_t unix_time_now(const Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

std::optional<std::uint64_t> parse_pin_counter(std::string_view text, std::uint64_t max) {
  // std::from_chars does not accept a plus sign, so one is removed by hand. "+12" gives 12, while
  // "++5", "-1" and "12a" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

Result<std::string> hash_master_pin(std::string_view pin) {
  // A new random salt each time makes two hashes of the same PIN differ, so stored strings can
  // only be compared through verification.
  std::array<std::uint8_t, kArgonSaltBytes> salt{};
  identity::fill_os_random(salt);
  std::string encoded(
      argon2_encodedlen(kArgonTimeCost, kArgonMemoryKib, kArgonLanes, kArgonSaltBytes, kArgonHashBytes, Argon2_id),
      '\0');
  const int code = argon2id_hash_encoded(kArgonTimeCost, kArgonMemoryKib, kArgonLanes, pin.data(), pin.size(),
                                         salt.data(), salt.size(), kArgonHashBytes, encoded.data(), encoded.size());
  if (code != ARGON2_OK) return fail(argon_text(code));
  // The library's length includes the terminating NUL, which must not end up in the stored text.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

Result<std::optional<std::uint64_t>> pin_lockout_remaining(platform::CredentialStore& store, const Clock& clock) {
  std::lock_guard<std::mutex> guard(pin_mutex());
  return lockout_remaining_locked(store, clock);
}

// Takes no lock itself, because the callers here already hold pin_mutex. If a deletion fails, a
// matched PIN still counts as matched and the old counter stays in the store.
void clear_pin_lockout(platform::CredentialStore& store) {
  (void)platform::delete_credential(store, pin_entry(platform::credential_entry::kPinLockoutTs));
  (void)platform::delete_credential(store, pin_entry(platform::credential_entry::kPinAttempts));
}

Status set_master_pin(platform::CredentialStore& store, const std::filesystem::path& app_data_dir,
                      std::string_view pin) {
  // Held from the look-up to the write, so two concurrent calls cannot both find the entry missing
  // and overwrite each other's PIN.
  std::lock_guard<std::mutex> guard(pin_mutex());
  const auto address = pin_entry(platform::credential_entry::kMasterPin);
  auto existing = platform::read_credential(store, address);
  if (existing) return fail(std::string(kPinAlreadySetText));
  // A store that cannot say whether a PIN is there must not have one written over it.
  if (!existing.error().no_entry()) return fail(platform::to_error(existing.error()));
  KESTRO_TRY_STATUS(ensure_vault_key_for_pin(store, app_data_dir));
  KESTRO_TRY(const std::string phc, hash_master_pin(pin));
  if (auto written = platform::write_credential(store, address, phc); !written) {
    return fail(platform::to_error(written.error()));
  }
  clear_pin_lockout(store);
  return ok();
}

Status verify_master_pin(platform::CredentialStore& store, const Clock& clock, std::string_view pin) {
  std::lock_guard<std::mutex> guard(pin_mutex());
  KESTRO_TRY_STATUS(refuse_while_locked(store, clock));
  auto phc = platform::read_credential(store, pin_entry(platform::credential_entry::kMasterPin));
  if (!phc) return fail(std::string(kPinNotSetText));
  const auto type = phc_type(*phc);
  if (!type) return fail(argon_text(ARGON2_DECODING_FAIL));
  // The bool can be dropped, because a wrong PIN arrives as an error.
  KESTRO_TRY_STATUS(count_and_verify(store, clock, *phc, *type, pin));
  return ok();
}

Result<PinStatus> get_pin_status(platform::CredentialStore& store, const Clock& clock) {
  std::lock_guard<std::mutex> guard(pin_mutex());
  // Must come before the failure count is read: an expired lockout is cleared here, after which
  // the count reads 0 and 5 attempts remain.
  KESTRO_TRY(auto remaining, lockout_remaining_locked(store, clock));
  if (remaining) return PinStatus{.locked = true, .lockout_secs_remaining = *remaining, .remaining_attempts = 0};
  KESTRO_TRY(const std::uint32_t attempts, read_pin_attempts(store));
  // A count at or above the limit can exist without a lockout time; the test keeps the subtraction
  // from wrapping to a huge number.
  return PinStatus{.locked = false,
                   .lockout_secs_remaining = 0,
                   .remaining_attempts = attempts >= kPinMaxAttempts ? 0 : kPinMaxAttempts - attempts};
}

Status store_master_pin_hash(const db::DbPool& pool, platform::CredentialStore& store,
                             const std::filesystem::path& app_data_dir, std::string_view pin) {
  std::lock_guard<std::mutex> guard(pin_mutex());
  return store_master_pin_hash_locked(pool, store, app_data_dir, pin);
}

Result<bool> check_master_pin_hash(const db::DbPool& pool, platform::CredentialStore& store, const Clock& clock,
                                   std::string_view pin) {
  std::lock_guard<std::mutex> guard(pin_mutex());
  return check_master_pin_hash_locked(pool, store, clock, pin);
}

Status identity_set_pin(const db::DbPool& pool, platform::CredentialStore& store, const governor::Governor& governor,
                        const std::filesystem::path& app_data_dir, std::string_view pin) {
  if (identity::utf8_char_count(pin) < kIdentityPinMinChars) return fail(std::string(kPinTooShortText));
  {
    // The block ends the lock before the vault session is opened, so the governor is not called
    // with pin_mutex held.
    std::lock_guard<std::mutex> guard(pin_mutex());
    KESTRO_TRY(auto existing, read_pin_hash_row(pool));
    if (existing) return fail(std::string(kIdentityPinAlreadySetText));
    KESTRO_TRY_STATUS(store_master_pin_hash_locked(pool, store, app_data_dir, pin));
  }
  governor::open_vault_session(governor);
  return ok();
}

Result<std::uint32_t> identity_has_pin(const db::DbPool& pool) {
  KESTRO_TRY(auto hash, read_pin_hash_row(pool));
  if (!hash) return 0u;
  KESTRO_TRY(auto length, config::read_config_row(pool, config::kMasterPinLengthKey));
  // Used when the hash row exists but its length row is missing or malformed. The answer must not
  // be 0 then, since 0 means that no PIN is set.
  constexpr std::uint32_t kUnreadableLength = 4;
  if (!length) return kUnreadableLength;
  const auto parsed = parse_pin_counter(*length, UINT32_MAX);
  return parsed ? static_cast<std::uint32_t>(*parsed) : kUnreadableLength;
}

Status identity_reset_pin(const db::DbPool& pool, platform::CredentialStore& store, const Clock& clock,
                          const governor::Governor& governor, const std::filesystem::path& app_data_dir,
                          std::string_view old_pin, std::string_view new_pin) {
  {
    std::lock_guard<std::mutex> guard(pin_mutex());
    // Before the check, which counts an attempt.
    KESTRO_TRY_STATUS(ensure_vault_key_for_pin(store, app_data_dir));
    KESTRO_TRY(const bool matched, check_master_pin_hash_locked(pool, store, clock, old_pin));
    // Reached only when no identity PIN is stored. A wrong old PIN has already returned above with
    // the remaining attempts or the lockout text.
    if (!matched) return fail(std::string(kOldPinIncorrectText));
    // Still under the same lock as the check, so no other PIN change in this process can slip in
    // between verifying the old PIN and storing the new one.
    KESTRO_TRY_STATUS(store_master_pin_hash_locked(pool, store, app_data_dir, new_pin));
  }
  governor::open_vault_session(governor);
  return ok();
}

}  // namespace kestro::vault_session
