// The operating system's credential store: where the program keeps its
// secrets (vault key, PIN hash, session tokens, salts, database keys) outside
// the database.
//
// An entry is addressed by a service and a user name; its value is text,
// stored as UTF-16 little-endian code units so that entries written by other
// programs in that form are found again. `CredentialStore` is the narrow seam
// over the real store (Secret Service, the explicitly chosen file store, or
// the in-memory fake of the tests); everything that gives the stored form its
// meaning (limits, encoding, the failure texts) is in the free functions
// below, shared by every implementation.
//
// "There is no such entry" and "the store failed" are different outcomes all
// the way up: only the first may ever lead a caller to create a key, since a
// failing or locked store says nothing about whether the old key still exists.
//
// Every operation is a blocking call into the store; any thread may call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace kestro::platform {

// The two services the program's entries live under.
inline constexpr std::string_view kServiceKestroAi = "kestro-ai";
inline constexpr std::string_view kServiceKestro = "kestro";

// The user names of the entries the program keeps (service "kestro-ai" unless
// noted). Each entry's content belongs to the module that owns it.
namespace credential_entry {
inline constexpr std::string_view kVaultKey = "vault-key";
inline constexpr std::string_view kMasterPin = "master-pin";
inline constexpr std::string_view kPinAttempts = "pin-attempts";
inline constexpr std::string_view kPinLockoutTs = "pin-lockout-ts";
inline constexpr std::string_view kAccessToken = "access-token";
inline constexpr std::string_view kRefreshToken = "refresh-token";
inline constexpr std::string_view kInstallationSalt = "installation-salt";
inline constexpr std::string_view kAccountProfile = "account-profile";
inline constexpr std::string_view kAccountDeleted = "account-deleted";
inline constexpr std::string_view kBackendDbKey = "backend-db-key";
inline constexpr std::string_view kBackendDbKeyRetired = "backend-db-key-retired";
// Service "kestro"; written by whatever performs the Drive sign-in.
inline constexpr std::string_view kGdriveBackupAccessToken = "gdrive_backup_access_token";
inline constexpr std::string_view kGdriveBackupFolderId = "gdrive_backup_folder_id";
}  // namespace credential_entry

// Limits of the stored form, checked before the store is called.
inline constexpr std::size_t kMaxUserBytes = 513;
inline constexpr std::size_t kMaxTargetBytes = 32767;
inline constexpr std::size_t kMaxCommentBytes = 256;
inline constexpr std::size_t kMaxValueBytes = 2560;  // UTF-16 bytes, i.e. 1280 code units

enum class CredentialFailureKind {
  kNoEntry,          // the entry is not in the store
  kNoStorageAccess,  // the store cannot be reached (no session bus, no keyring, locked)
  kPlatformFailure,  // the store answered with any other error
  kBadEncoding,      // the stored value is not UTF-16 text (or a value to store is not UTF-8)
  kTooLong,          // a limit of the stored form is exceeded
};

struct CredentialFailure {
  CredentialFailureKind kind = CredentialFailureKind::kPlatformFailure;
  // The text a caller puts into a message, e.g.
  // "Couldn't access platform secure storage: <reason>".
  std::string text;

  bool no_entry() const { return kind == CredentialFailureKind::kNoEntry; }
  friend bool operator==(const CredentialFailure&, const CredentialFailure&) = default;
};

CredentialFailure no_entry_failure();
CredentialFailure no_storage_access_failure(std::string_view reason);
CredentialFailure platform_failure(std::string_view reason);
CredentialFailure bad_encoding_failure();
// `attribute` is one of "user", "target", "target alias", "comment",
// "password encoded as UTF-16".
CredentialFailure too_long_failure(std::string_view attribute, std::size_t limit);

// The failure as the project's general error (its text unchanged).
Error to_error(const CredentialFailure& failure);

template <class T>
class [[nodiscard]] CredentialResult : public tl::expected<T, CredentialFailure> {
 public:
  using Base = tl::expected<T, CredentialFailure>;
  using Base::Base;
  CredentialResult(const Base& b) : Base(b) {}        // NOLINT(google-explicit-constructor)
  CredentialResult(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};
using CredentialStatus = CredentialResult<void>;

inline tl::unexpected<CredentialFailure> credential_fail(CredentialFailure failure) {
  return tl::unexpected<CredentialFailure>(std::move(failure));
}

struct CredentialAddress {
  std::string service;
  std::string user;

  // The name that finds the entry in the store: the user name, a full stop
  // and the service ("vault-key.kestro-ai"). Two addresses with the same
  // target name are the same entry.
  std::string target() const { return user + "." + service; }
  friend bool operator==(const CredentialAddress&, const CredentialAddress&) = default;
};

// One entry as it lies in the store.
struct StoredCredential {
  std::string blob;     // the value as UTF-16LE code units, no terminator
  std::string comment;  // a short note on the writer; not interpreted
};

// The seam over a concrete store. Implementations find an entry by its
// target name, keep the address's service and user name beside it, and store
// the blob byte for byte; they report their failures with the kinds above
// (a missing entry as kNoEntry, on reads and deletes alike). Callers use the
// free functions below, which check the limits and do the encoding.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // A short name of the implementation for messages ("secret-service", "file", "memory").
  virtual std::string_view name() const = 0;

  virtual CredentialResult<StoredCredential> read(const CredentialAddress& address) = 0;
  // Creates the entry or replaces the stored value of the existing one.
  virtual CredentialStatus write(const CredentialAddress& address, const StoredCredential& entry) = 0;
  virtual CredentialStatus remove(const CredentialAddress& address) = 0;
};

// ---- Stored form -----------------------------------------------------------

// UTF-8 text to UTF-16LE bytes; text that is not UTF-8 is a bad-encoding failure.
CredentialResult<std::string> encode_credential_value(std::string_view text);
// UTF-16LE bytes to UTF-8 text; an odd byte count or unpaired surrogate is a
// bad-encoding failure.
CredentialResult<std::string> decode_credential_value(std::string_view blob);

// The comment written with every entry.
inline constexpr std::string_view kCredentialComment = "kestro desktop credential store v1";

// ---- Operations with failure kinds -----------------------------------------

// The entry's text. Owners that must tell a missing entry from a failing
// store look at the failure kind.
CredentialResult<std::string> read_credential(CredentialStore& store, const CredentialAddress& address);
// Creates or replaces the entry. A value over the limit is refused before the
// store is touched, so the old value stays.
CredentialStatus write_credential(CredentialStore& store, const CredentialAddress& address, std::string_view value);
CredentialStatus delete_credential(CredentialStore& store, const CredentialAddress& address);

// ---- The three general operations (always service "kestro-ai") -------------

// Every failure, a missing entry included, gives nothing.
std::optional<std::string> keychain_get(CredentialStore& store, std::string_view user);
// Failure text: "KEYRING_ERROR: " followed by the failure's text.
Status keychain_set(CredentialStore& store, std::string_view user, std::string_view value);
// Every failure, a missing entry included, is ignored.
void keychain_delete(CredentialStore& store, std::string_view user);

// ---- Keys created only when truly missing -----------------------------------

struct EnsuredCredential {
  std::string value;
  bool created = false;  // true when this call wrote `value`
};

// Reads the entry and returns its text. Only when the store answers that
// there is no such entry (or `usable` refuses a text that was read fine) is
// `make_value()` called and its result written. Every other failure (no
// storage access, platform failure, bad encoding, a limit) is returned as it
// is and nothing is written: a store that cannot be read may still hold the
// key that existing data is sealed under.
CredentialResult<EnsuredCredential> ensure_credential(CredentialStore& store, const CredentialAddress& address,
                                                      const std::function<std::string()>& make_value,
                                                      const std::function<bool(std::string_view)>& usable = {});

// ---- Choosing the store -------------------------------------------------------

// The environment variable that chooses the store: unset or empty gives the
// Secret Service; "file" gives the file store in the application data folder.
// Any other value is an error, never a silent fall-back.
inline constexpr std::string_view kCredentialStoreVariable = "KESTRO_CREDENTIAL_STORE";
inline constexpr std::string_view kCredentialStoreFileChoice = "file";

// `choice` is the variable's value (nullopt when unset); `app_data_dir` is
// where the file store keeps its file.
Result<std::unique_ptr<CredentialStore>> open_credential_store(const std::optional<std::string>& choice,
                                                               const std::filesystem::path& app_data_dir);
// Reads the choice from the environment.
Result<std::unique_ptr<CredentialStore>> open_credential_store(const std::filesystem::path& app_data_dir);

}  // namespace kestro::platform
