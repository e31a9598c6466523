/*
 * Exercises the updater's rules directly, with no call to check() or download(): signature
 * verdicts, key decoding, version precedence, permitted addresses and the version inside a
 * package. Support helpers build the packages and sign them, and the signature test asks the
 * signer for minisign's own verdict as a second opinion. The other tests compare the code with
 * fixed tables, so a new rule usually means a new row.
 */
#include "updater/updater.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_zip.h"
#include "tests/support/update_packages.h"
#include "updater/minisign.h"

namespace kestro::updater {
namespace {

using testing::UpdateSigner;

// The signature file with its trusted comment replaced (the global signature
// left as it was).
std::string with_trusted_comment(const std::string& signature, const std::string& comment) {
  // The signature travels as base64 around a text file, so the edit has to decode it, change one
  // line and encode it again.
  auto file = decode_base64(signature);
  EXPECT_TRUE(file);
  std::string text = *file;
  // The search starts at the first line break because the first line reads "untrusted comment: ",
  // which itself contains "trusted comment: " and would match first.
  const std::size_t start = text.find("trusted comment: ", text.find('\n'));
  const std::size_t end = text.find('\n', start);
  text.replace(start, end - start, "trusted comment: " + comment);
  return testing::base64_text(text);
}

TEST(Minisign, OurVerdictIsMinisignsForEachFixture) {
  const UpdateSigner signer;
  const UpdateSigner other;
  auto key = parse_minisign_public_key(signer.public_key());
  ASSERT_TRUE(key) << key.error().message;
  const std::string package = testing::make_update_package("0.2.0");
  std::string flipped = package;
  // Flipping one bit in the middle keeps the length, so only a check over the content can tell the
  // two packages apart.
  flipped[flipped.size() / 2] ^= 0x01;

  struct Case {
    const char* what;
    std::string bytes;
    std::string signature;
    bool accepted;
  };
  const std::string signature = signer.sign(package, "timestamp:1 file:package");
  // Legacy signatures cover the file itself, prehashed ones its hash; both must be accepted and
  // both must fail on changed bytes. The altered comment leaves package and key as they were, so
  // that row fails only if the global signature over the trusted comment is checked too.
  const std::vector<Case> cases = {
      {"prehashed", package, signature, true},
      {"legacy", package, signer.sign(package, "legacy", true), true},
      {"a flipped byte", flipped, signature, false},
      {"a legacy signature and a flipped byte", flipped, signer.sign(package, "legacy", true), false},
      {"another key", package, other.sign(package), false},
      {"an altered trusted comment", package, with_trusted_comment(signature, "timestamp:2 file:package"), false},
  };
  for (const auto& c : cases) {
    // Both verdicts are held against the same expectation, so a row cannot pass by our code and
    // minisign being wrong in different directions.
    const Status ours = verify_minisign(*key, c.signature, c.bytes);
    EXPECT_EQ(ours.has_value(), c.accepted) << c.what << ": " << (ours ? "" : ours.error().message);
    EXPECT_EQ(signer.minisign_accepts(c.bytes, c.signature), c.accepted) << c.what;
  }
  EXPECT_FALSE(verify_minisign(*key, "not base64!", package));
}

TEST(Minisign, KeysThatDoNotDecodeAreRefused) {
  const UpdateSigner signer;
  // The key file with its key line cut short.
  std::string file = *decode_base64(signer.public_key());
  // Base64 packs three bytes into four characters, so dropping four leaves a key line of valid
  // length for base64 but three bytes short as a key.
  file.erase(file.size() - 5, 4);
  for (const std::string& bad :
       {std::string("RWTrbWNVdHY30VdX2RRrIueorkBfq/IJZlNRwKi9McdOPYSrG+Q7qzGS"), std::string("%%%%"),
        testing::base64_text("untrusted comment: x\nshort\n"), testing::base64_text(file)}) {
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
  }
  auto none = Updater::make({"https://updates.example/downloads/latest.json", "", "0.1.15"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no public key is configured for updates");
  // make() decodes the key up front, so a bad one fails here and not at the first download.
  EXPECT_FALSE(Updater::make({"https://updates.example/downloads/latest.json", "%%%%", "0.1.15"}));
}

TEST(UpdaterRules, SemanticVersionPrecedence) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  // Numeric identifiers compare as numbers: beta.11 follows beta.2, though as text "11" sorts
  // before "2". A word outranks a number, a longer list wins when the shared part is equal, a
  // prerelease precedes its release, and build metadata does not count.
  const std::vector<Case> cases = {
      {"0.2.0", "0.1.15", true},
      {"0.1.15", "0.1.15", false},
      {"0.1.10", "0.1.15", false},
      {"0.1.16", "0.1.15", true},
      {"1.0.0", "0.99.99", true},
      {"0.2.0-beta.1", "0.1.15", true},
      {"0.2.0-beta.1", "0.2.0", false},
      {"0.2.0", "0.2.0-beta.1", true},
      {"0.2.0-beta.11", "0.2.0-beta.2", true},
      {"0.2.0-beta", "0.2.0-1", true},
      {"0.2.0-alpha.1", "0.2.0-alpha", true},
      {"0.1.15+build.7", "0.1.15", false},
  };
  for (const auto& c : cases) {
    auto newer = is_newer_version(c.offered, c.running);
    ASSERT_TRUE(newer) << c.offered;
    EXPECT_EQ(*newer, c.newer) << c.offered << " against " << c.running;
  }
  // Refused in turn for a missing part, a prefix letter, a leading zero, an empty prerelease, an
  // empty identifier, no text, and a leading zero in a numeric identifier.
  for (const char* bad : {"0.2", "v0.2.0", "0.02.0", "0.2.0-", "0.2.0-beta..1", "", "0.2.0-01"}) {
    EXPECT_FALSE(is_newer_version(bad, "0.1.15")) << bad;
  }
}

TEST(UpdaterRules, AddressesMustBeHttpsOrLoopback) {
  for (const char* fine : {"https://updates.example/p.tar.zst", "http://127.0.0.1:4000/p", "http://localhost/p",
                           "http://[::1]:80/p", "http://127.1.2.3/p"}) {
    EXPECT_TRUE(check_update_address(fine)) << fine;
  }
  for (const char* refused : {"http://updates.example/p", "ftp://updates.example/p", "http://127.0.0.1.evil.example/p",
                              "http://127.0.0.1@evil.example/p", "file:///tmp/p", "HTTP://updates.example/p"}) {
    EXPECT_FALSE(check_update_address(refused)) << refused;
  }
}

TEST(UpdaterRules, ThePackageMustNameTheOfferedVersion) {
  EXPECT_TRUE(check_package_version(testing::make_update_package("0.2.0"), "0.2.0"));
  struct Case {
    const char* what;
    std::string package;
    std::string error;
  };
  // The second row shows that the text of VERSION decides, not the folder name. The last row opens
  // with zstd's magic bytes, so recognising the start is not enough to pass.
  const std::vector<Case> cases = {
      {"an older package", testing::make_update_package("0.1.10"),
       R"(the package holds version "0.1.10", not the offered "0.2.0")"},
      {"an older VERSION in a newer folder", testing::make_update_package("0.1.10", "0.2.0"),
       R"(the package holds version "0.1.10", not the offered "0.2.0")"},
      {"a zip", testing::make_zip({{"kestro-0.2.0/VERSION", "0.2.0\n"}}), "the package cannot be read: "},
      {"no package at all", std::string("\x28\xB5\x2F\xFD") + "garbage", "the package cannot be read: "},
  };
  for (const auto& c : cases) {
    Status checked = check_package_version(c.package, "0.2.0");
    ASSERT_FALSE(checked) << c.what;
    // Only the start is compared, because the read errors go on with a detail that the table
    // leaves open.
    EXPECT_TRUE(checked.error().message.starts_with(c.error)) << c.what << ": " << checked.error().message;
  }
}

}  // namespace
}  // namespace kestro::updater
