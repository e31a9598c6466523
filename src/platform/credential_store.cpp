/*
 * Gives the credential store its limits, encoding and failure texts, on top of whichever
 * CredentialStore is passed in. A write checks the address, encodes the UTF-8 text as UTF-16LE and
 * checks the encoded size before the store is called; a read checks the address, fetches the blob
 * and decodes it. The keychain functions wrap these for one fixed service and reduce the failure
 * kinds to nothing, a text or silence, while ensure_credential relies on the kinds to decide
 * whether a new value may be made. open_credential_store picks the implementation and refuses an
 * unknown choice.
 */
#include "platform/credential_store.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "platform/linux/file_credential_store.h"
#include "platform/linux/secret_service_store.h"

namespace kestro::platform {

namespace {

constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";
constexpr std::string_view kNoStorageAccessPrefix = "Couldn't access platform secure storage: ";
constexpr std::string_view kPlatformFailurePrefix = "Platform secure storage failure: ";
constexpr std::string_view kBadEncodingText = "Data is not UTF-8 encoded";
constexpr std::string_view kKeyringErrorPrefix = "KEYRING_ERROR: ";

constexpr std::string_view kAttributeUser = "user";
constexpr std::string_view kAttributeTarget = "target";
constexpr std::string_view kAttributeComment = "comment";
constexpr std::string_view kAttributeValue = "password encoded as UTF-16";

// Low byte first: 0x20AC is stored as AC 20.
void append_utf16le(std::string& out, std::uint16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

// The address limits apply to reads, writes and deletes alike.
CredentialStatus check_address(const CredentialAddress& address) {
  // The user name is checked first, so an address over both limits is reported by its user. The
  // target adds a full stop and the service: "vault-key.kestro-ai" counts 19 bytes.
  if (address.user.size() > kMaxUserBytes) return credential_fail(too_long_failure(kAttributeUser, kMaxUserBytes));
  if (address.target().size() > kMaxTargetBytes) {
    return credential_fail(too_long_failure(kAttributeTarget, kMaxTargetBytes));
  }
  return {};
}

CredentialAddress kestro_ai_address(std::string_view user) {
  return CredentialAddress{std::string(kServiceKestroAi), std::string(user)};
}

}  // namespace

CredentialFailure no_entry_failure() { return {CredentialFailureKind::kNoEntry, std::string(kNoEntryText)}; }

CredentialFailure no_storage_access_failure(std::string_view reason) {
  return {CredentialFailureKind::kNoStorageAccess, std::string(kNoStorageAccessPrefix) + std::string(reason)};
}

CredentialFailure platform_failure(std::string_view reason) {
  return {CredentialFailureKind::kPlatformFailure, std::string(kPlatformFailurePrefix) + std::string(reason)};
}

CredentialFailure bad_encoding_failure() {
  return {CredentialFailureKind::kBadEncoding, std::string(kBadEncodingText)};
}

CredentialFailure too_long_failure(std::string_view attribute, std::size_t limit) {
  return {CredentialFailureKind::kTooLong, "Attribute '" + std::string(attribute) +
                                               "' is longer than platform limit of " + std::to_string(limit) +
                                               " chars"};
}

// The kind is lost here, so code that must tell a missing entry from a failing store has to look
// at it before converting.
Error to_error(const CredentialFailure& failure) { return Error(failure.text); }

CredentialResult<std::string> encode_credential_value(std::string_view text) {
  std::string out;
  // Two bytes out for each byte in is the upper bound: ASCII goes from 1 to 2, three-byte forms
  // from 3 to 2, four-byte forms from 4 to 4.
  out.reserve(text.size() * 2);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    std::uint32_t cp = *p;
    int extra = 0;
    std::uint32_t min = 0;
    // The lead byte gives the number of following bytes, its own payload bits and the smallest
    // value that length may carry. C0 AF would give 0x2F, below the 0x80 of two-byte forms, and is
    // refused as overlong.
    if (cp < 0x80) {
      extra = 0;
    } else if ((cp & 0xE0) == 0xC0) {
      extra = 1, cp &= 0x1F, min = 0x80;
    } else if ((cp & 0xF0) == 0xE0) {
      extra = 2, cp &= 0x0F, min = 0x800;
    } else if ((cp & 0xF8) == 0xF0) {
      extra = 3, cp &= 0x07, min = 0x10000;
    } else {
      return credential_fail(bad_encoding_failure());
    }
    // Has to come before the loop, which reads up to p[extra]: E2 82 at the end of the text leaves
    // 2 bytes where 3 are needed.
    if (end - p <= extra) return credential_fail(bad_encoding_failure());
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return credential_fail(bad_encoding_failure());
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, encoded surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return credential_fail(bad_encoding_failure());
    }
    p += extra + 1;
    if (cp < 0x10000) {
      append_utf16le(out, static_cast<std::uint16_t>(cp));
    } else {
      // U+1F600 becomes 0xF600 here; its upper ten bits give D83D and its lower ten DE00.
      cp -= 0x10000;
      append_utf16le(out, static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
      append_utf16le(out, static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
    }
  }
  return out;
}

CredentialResult<std::string> decode_credential_value(std::string_view blob) {
  if (blob.size() % 2 != 0) return credential_fail(bad_encoding_failure());
  std::string out;
  out.reserve(blob.size() / 2);
  const auto unit_at = [&](std::size_t i) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(blob[i]) |
                                      (static_cast<unsigned char>(blob[i + 1]) << 8));
  };
  for (std::size_t i = 0; i < blob.size(); i += 2) {
    std::uint32_t unit = unit_at(i);
    // A low surrogate met here has no high one before it, since a valid pair is consumed together
    // below.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return credential_fail(bad_encoding_failure());
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 2 >= blob.size()) return credential_fail(bad_encoding_failure());
      std::uint32_t low = unit_at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return credential_fail(bad_encoding_failure());
      // The reverse of the encoder: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra step of 2 then passes the low unit.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    utf8::append(out, static_cast<char32_t>(unit));
  }
  return out;
}

CredentialResult<std::string> read_credential(CredentialStore& store, const CredentialAddress& address) {
  if (auto checked = check_address(address); !checked) return credential_fail(checked.error());
  auto stored = store.read(address);
  if (!stored) return credential_fail(std::move(stored).error());
  return decode_credential_value(stored->blob);
}

CredentialStatus write_credential(CredentialStore& store, const CredentialAddress& address, std::string_view value) {
  if (auto checked = check_address(address); !checked) return checked;
  static_assert(kCredentialComment.size() <= kMaxCommentBytes);
  auto blob = encode_credential_value(value);
  if (!blob) return credential_fail(std::move(blob).error());
  // Measured after encoding: 1280 ASCII letters make 2560 bytes and pass, 1281 make 2562 and are
  // refused.
  if (blob->size() > kMaxValueBytes) return credential_fail(too_long_failure(kAttributeValue, kMaxValueBytes));
  return store.write(address, StoredCredential{std::move(*blob), std::string(kCredentialComment)});
}

CredentialStatus delete_credential(CredentialStore& store, const CredentialAddress& address) {
  if (auto checked = check_address(address); !checked) return checked;
  return store.remove(address);
}

// An empty result may also mean a locked store or an undecodable value, so it is no ground for
// making a new key; ensure_credential is the call for that.
std::optional<std::string> keychain_get(CredentialStore& store, std::string_view user) {
  auto value = read_credential(store, kestro_ai_address(user));
  if (!value) return std::nullopt;
  return std::move(*value);
}

Status keychain_set(CredentialStore& store, std::string_view user, std::string_view value) {
  auto written = write_credential(store, kestro_ai_address(user), value);
  if (!written) return kestro::fail(std::string(kKeyringErrorPrefix) + written.error().text);
  return ok();
}

void keychain_delete(CredentialStore& store, std::string_view user) {
  (void)delete_credential(store, kestro_ai_address(user));
}

CredentialResult<EnsuredCredential> ensure_credential(CredentialStore& store, const CredentialAddress& address,
                                                      const std::function<std::string()>& make_value,
                                                      const std::function<bool(std::string_view)>& usable) {
  auto existing = read_credential(store, address);
  // A readable text is returned unless `usable` refuses it; without `usable` any readable text
  // will do. A refused one goes on to be replaced, as a missing one does.
  if (existing) {
    if (!usable || usable(*existing)) return EnsuredCredential{std::move(*existing), false};
  } else if (!existing.error().no_entry()) {
    return credential_fail(std::move(existing).error());
  }
  std::string value = make_value();
  // When the write fails the new value is not handed out, so no caller starts using a key that the
  // store did not confirm.
  if (auto written = write_credential(store, address, value); !written) {
    return credential_fail(std::move(written).error());
  }
  return EnsuredCredential{std::move(value), true};
}

Result<std::unique_ptr<CredentialStore>> open_credential_store(const std::optional<std::string>& choice,
                                                               const std::filesystem::path& app_data_dir) {
  if (!choice || choice->empty()) return make_secret_service_store();
  if (*choice == kCredentialStoreFileChoice) {
    if (app_data_dir.empty()) return kestro::fail("the file credential store needs the application data folder");
    return std::unique_ptr<CredentialStore>(std::make_unique<FileCredentialStore>(app_data_dir));
  }
  return kestro::fail(std::string(kCredentialStoreVariable) + " must be unset or \"" +
                      std::string(kCredentialStoreFileChoice) + "\", not \"" + *choice + "\"");
}

Result<std::unique_ptr<CredentialStore>> open_credential_store(const std::filesystem::path& app_data_dir) {
  // A string_view need not end in a null character, which getenv needs, hence the temporary
  // string.
  const char* choice = std::getenv(std::string(kCredentialStoreVariable).c_str());
  return open_credential_store(choice ? std::optional<std::string>(choice) : std::nullopt, app_data_dir);
}

}  // namespace kestro::platform
