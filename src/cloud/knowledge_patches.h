// Knowledge patches: the list of JSON items the account service publishes to
// correct or extend what the assistant knows. A list is taken in only under
// a valid Ed25519 signature by the build's patch-signing key, over the
// SHA-256 digest of its canonical text; the accepted canonical text replaces
// the configuration row "knowledge_patches_cache" whole. Anyone able to alter
// the reply could otherwise feed text into the assistant's prompts, so
// unsigned lists are refused and a build without a key stores nothing.
//
// sync_knowledge_patches blocks on the network, the credential store and the
// database: the blocking pool or an OS thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"
#include "cloud/cloud_session.h"

namespace kestro::db {
class DbPool;
}

namespace kestro::cloud {

// The configuration row of the accepted list (read as stored by the query
// pipeline and knowledge_patch_list).
inline constexpr std::string_view kPatchesCacheKey = "knowledge_patches_cache";
inline constexpr std::string_view kKnowledgePatchesPath = "/knowledge/patches";
inline constexpr std::string_view kPatchesParseError =
    "PARSE_ERROR: Expected 'patches' array in knowledge patch response";
inline constexpr std::string_view kPatchesNotSigned = "PATCH_VERIFY_ERROR: patches are not signed — patches rejected";
inline constexpr std::string_view kPatchSignatureFailed =
    "PATCH_VERIFY_ERROR: Ed25519 signature verification failed — patches rejected";

// The build's patch-signing key as 64 hexadecimal digits; empty when the
// build names none.
std::string_view patch_signing_key_hex();

// The compact text whose digest is signed: no whitespace, object members in
// byte order of their keys (as the reader leaves them), integers that fit 64
// bits in plain decimal, other numbers through json::format_f64.
std::string canonical_patch_text(const json::Value& patches);

// Checks `signature_hex` over SHA-256(`canonical_text`) with the Ed25519
// public key `public_key_hex`; the error is the PATCH_VERIFY_ERROR text.
Status verify_patch_signature(std::string_view canonical_text, std::string_view signature_hex,
                              std::string_view public_key_hex);

// Fetches the list, verifies it with `public_key_hex`, stores its canonical
// text; the number of patches stored. Every refusal leaves the cache as it
// was.
Result<std::uint64_t> sync_knowledge_patches(const db::DbPool& pool, const CloudSession& session,
                                             std::string_view public_key_hex);

}  // namespace kestro::cloud
