// Signed update packages for tests, made with Debian's minisign and tar:
// a key pair made afresh for each signer (no password, in a private
// temporary folder), packages of the form the updater expects, and
// minisign's own verdict on a signature for cross-checks.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace kestro::testing {

class UpdateSigner {
 public:
  UpdateSigner();
  // The base64 of the public key file, as the program is configured with it.
  const std::string& public_key() const { return public_key_; }
  // The base64 of the signature file over `bytes` ("ED", or the legacy "Ed").
  std::string sign(std::string_view bytes, std::string_view trusted_comment = "kestro update",
                   bool legacy = false) const;
  // Whether `minisign -V` with this signer's key accepts the signature.
  bool minisign_accepts(std::string_view bytes, std::string_view signature) const;

 private:
  TempDir dir_;
  std::string public_key_;
};

// A tar archive in zstd holding kestro-<folder_version>/VERSION with
// `version` and a line end, and a file of `filler` bytes beside it.
std::string make_update_package(std::string_view version, std::string_view folder_version = {}, std::size_t filler = 0);

std::string base64_text(std::string_view bytes);

}  // namespace kestro::testing
