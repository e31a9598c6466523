/*
 * Creates the vault key in the credential store and reads it back as text or as bytes. Creation
 * and the text readers share one length rule, so a text that creation would replace is also one
 * that the readers refuse. The byte reader has a stricter rule of its own, because it must decode
 * the text.
 */
#include "identity/vault_key.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/json/record.h"

namespace kestro::identity {
namespace {

platform::CredentialAddress vault_key_address() {
  return {std::string(platform::kServiceKestroAi), std::string(platform::credential_entry::kVaultKey)};
}

bool long_enough(std::string_view text) { return utf8_char_count(text) >= kVaultKeyTextChars; }

}  // namespace

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: the two bytes C3 A9 count
    // as one character. Malformed text is counted, not rejected.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

void fill_os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // getrandom may deliver less than asked. If 20 of 32 bytes arrive, the next round asks for 12 at
  // offset 20.
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "kestro_desktop: the operating system's random source failed: %s\n", std::strerror(errno));
      // The function returns nothing, so a caller could not notice a partly filled buffer and
      // would use it as a key.
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

std::string make_vault_key_text() {
  VaultKey bytes{};
  fill_os_random(bytes);
  return to_hex(bytes);
}

platform::CredentialStatus ensure_vault_key(platform::CredentialStore& store) {
  auto ensured = platform::ensure_credential(store, vault_key_address(), make_vault_key_text, long_enough);
  if (!ensured) return platform::credential_fail(std::move(ensured).error());
  return {};
}

platform::CredentialResult<std::string> read_vault_key_entry(platform::CredentialStore& store) {
  auto text = platform::read_credential(store, vault_key_address());
  if (!text) return text;
  if (!long_enough(*text)) return platform::credential_fail(platform::no_entry_failure());
  return text;
}

std::optional<std::string> read_vault_key_text(platform::CredentialStore& store) {
  auto text = read_vault_key_entry(store);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<VaultKey> read_vault_key(platform::CredentialStore& store) {
  auto text = platform::read_credential(store, vault_key_address());
  if (!text) return std::nullopt;
  auto bytes = json::from_hex(*text);  // either case; nothing for an odd length or a non-hex pair
  // A text that ensure_vault_key keeps can still fail here, as 64 letters z do. With 66
  // hexadecimal characters the 33rd byte is dropped.
  if (!bytes || bytes->size() < kVaultKeyBytes) return std::nullopt;
  VaultKey key{};
  std::copy_n(bytes->begin(), kVaultKeyBytes, key.begin());
  return key;
}

}  // namespace kestro::identity
