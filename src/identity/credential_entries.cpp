/*
 * Keeps the installation salt and the session tokens as text entries of one service in the
 * credential store. A call builds the entry's address, then goes to the store, and nothing is
 * cached between calls. Only the salt is generated here; token text comes from the caller and is
 * stored without any check.
 */
#include "identity/credential_entries.h"

#include <algorithm>
#include <utility>

#include "base/hex.h"
#include "identity/vault_key.h"

namespace kestro::identity {
namespace {

platform::CredentialAddress kestro_ai_entry(std::string_view user) {
  return {std::string(platform::kServiceKestroAi), std::string(user)};
}

platform::CredentialAddress token_entry(bool is_refresh) {
  return kestro_ai_entry(is_refresh ? platform::credential_entry::kRefreshToken
                                    : platform::credential_entry::kAccessToken);
}

// The size test turns away well-formed hex of another length, such as 30 characters, which decode
// to 15 bytes.
bool usable_salt(std::string_view text) {
  auto bytes = from_hex(text);
  return bytes && bytes->size() == kInstallationSaltBytes;
}

std::string make_salt_text() {
  InstallationSalt salt{};
  fill_os_random(salt);
  return to_hex(salt);
}

}  // namespace

Result<InstallationSalt> get_installation_salt(platform::CredentialStore& store) {
  auto ensured = platform::ensure_credential(store, kestro_ai_entry(platform::credential_entry::kInstallationSalt),
                                             make_salt_text, usable_salt);
  if (!ensured) return fail(platform::to_error(ensured.error()));
  // The unchecked dereference below relies on the ensured text having passed usable_salt or come
  // from make_salt_text.
  const auto bytes = from_hex(ensured->value);
  InstallationSalt salt{};
  std::copy_n(bytes->begin(), kInstallationSaltBytes, salt.begin());
  return salt;
}

Result<std::string> read_session_token(platform::CredentialStore& store, bool is_refresh) {
  auto token = platform::read_credential(store, token_entry(is_refresh));
  if (!token) return fail(platform::to_error(token.error()));
  return std::move(*token);
}

Status write_session_token(platform::CredentialStore& store, std::string_view token, bool is_refresh) {
  auto written = platform::write_credential(store, token_entry(is_refresh), token);
  if (!written) return fail(platform::to_error(written.error()));
  return ok();
}

// Neither result is looked at, so a failure on the access token still lets the refresh token go.
void delete_session_tokens(platform::CredentialStore& store) {
  (void)platform::delete_credential(store, token_entry(false));
  (void)platform::delete_credential(store, token_entry(true));
}

void delete_refresh_token(platform::CredentialStore& store) {
  (void)platform::delete_credential(store, token_entry(true));
}

}  // namespace kestro::identity
