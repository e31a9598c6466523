/*
 * Checks the pairing code in both directions and the keyed hash under it. A fixed key with
 * counting bytes feeds tables of accepted and refused spellings, random keys from fixed seeds go
 * through formatting and back, and the organisation tag is compared with the output of the openssl
 * command. The proof tests try other splits, lengths, single flipped bits and another key.
 */
#include "tcp_sync/pairing_code.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/hex.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestro::tcp_sync {
namespace {

// The bytes run from 0xa0 to 0xbf, each different, so a swapped or dropped byte shows.
SyncKey counting_key() {
  SyncKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  return key;
}

// The counting key's 64 digits, upper case, no separators.
const std::string kDigits = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF";

// Puts sep between bytes, not between groups of four: with a dash the text starts A0-A1-A2 and
// holds 31 separators.
std::string joined(const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < kDigits.size(); i += 2) {
    if (i > 0) out += sep;
    out += kDigits.substr(i, 2);
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(PairingCode, EveryAcceptedSpellingGivesTheSameKey) {
  std::string mixed = kDigits;
  // Lowering each third character turns A0A1A2A3 into a0A1A2a3; digits stay as they are.
  for (std::size_t i = 0; i < mixed.size(); i += 3) mixed[i] = static_cast<char>(std::tolower(mixed[i]));
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"formatted", format_pairing_code(counting_key())},
      {"lower case", lower(format_pairing_code(counting_key()))},
      {"mixed case", mixed},
      {"no dashes", kDigits},
      {"doubled dashes", "--" + joined("--") + "-"},
      {"spaces and dashes anywhere", " " + joined(" - ") + "\r\n"},
      {"tab", joined("\t")},
      {"line feed", joined("\n")},
      {"U+0085", joined("\xC2\x85")},
      {"U+00A0", joined("\xC2\xA0")},
      {"U+3000", joined("\xE3\x80\x80")},
      {"U+2028 and U+1680", joined("\xE2\x80\xA8\xE1\x9A\x80")},
  };
  for (const auto& [name, code] : cases) {
    SCOPED_TRACE(name);
    const auto key = parse_pairing_code(code);
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(*key, counting_key());
    EXPECT_EQ(derive_org_tag(*key), derive_org_tag(counting_key()));
  }
}

TEST(PairingCode, AnyOtherCharacterOrDigitCountIsRefusedWithTheOneText) {
  const std::string code = format_pairing_code(counting_key());
  // A case that adds a stray character to a complete code still has its 64 digits, so the refusal
  // comes from that character and not from the count.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"underscore", code + "_"},
      {"dot", code.substr(0, 10) + "." + code.substr(10)},
      {"colon", ":" + code},
      {"letter G", code + "G"},
      {"full-width digit", code + "\xEF\xBC\x91"},
      {"zero-width space (not white space)", code + "\xE2\x80\x8B"},
      {"63 digits", kDigits.substr(1)},
      {"65 digits", kDigits + "0"},
      {"65 digits with dashes", code + "-0"},
      {"empty", ""},
      {"only separators", " - \t"},
      {"invalid UTF-8", code + "\xC3"},
      {"overlong encoding of a space", kDigits + "\xC0\xA0"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto key = parse_pairing_code(text);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message, kPairingCodeError);
  }
}

TEST(PairingCode, FormattedRandomKeysHaveTheirShapeAndParseBack) {
  // A fixed seed gives the same 1000 keys on each run, so a failure can be repeated.
  std::mt19937 random(20261218);
  for (int round = 0; round < 1000; ++round) {
    SyncKey key{};
    for (auto& b : key) b = static_cast<std::uint8_t>(random());
    const std::string code = format_pairing_code(key);
    ASSERT_EQ(code.size(), 79u);
    for (std::size_t i = 0; i < code.size(); ++i) {
      // Dashes stand at 4, 9 and so on up to 74, which makes 15 of them and 64 digits in 79
      // characters.
      if (i % 5 == 4) {
        ASSERT_EQ(code[i], '-') << code;
      } else {
        ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(code[i])) || (code[i] >= 'A' && code[i] <= 'F')) << code;
      }
    }
    const auto back = parse_pairing_code(code);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, key);
  }
}

// The tag is pinned to the documented labels by an independent HMAC: the
// openssl command over the bytes "kestro-sync-v1" "org-tag1".
TEST(OrgTag, IsTheFirstHalfOfTheHmacThatOpensslComputesOverTheLabels) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "the openssl command is not installed";
  testing::TempDir dir;
  const auto labels = dir / "labels";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(labels, std::ios::binary) << "kestro-sync-v1"
                                          << "org-tag1";
  std::mt19937 random(7);
  for (int round = 0; round < 3; ++round) {
    SyncKey key{};
    for (auto& b : key) b = static_cast<std::uint8_t>(random());
    const auto run = testing::run_program(
        "/usr/bin/openssl", {"mac", "-digest", "SHA256", "-macopt",
                             "hexkey:" + to_hex(std::span<const std::uint8_t>(key)), "-in", labels.string(), "HMAC"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string tag = derive_org_tag(key);
    EXPECT_EQ(tag.size(), 32u);
    // 32 digits of the printed MAC are its first 16 bytes; lowering makes the comparison
    // independent of the case openssl prints.
    EXPECT_EQ(tag, lower(run.out.substr(0, 32)));
  }
}

TEST(KeyProof, VerifiesOnlyTheExactMac) {
  const SyncKey key = counting_key();
  const std::string part_a = "server";
  const std::vector<std::uint8_t> part_b = {1, 2, 3};
  const KeyProof proof = compute_key_proof(key, {as_bytes(part_a), part_b});
  EXPECT_TRUE(verify_key_proof(key, {as_bytes(part_a), part_b}, proof));
  // Parts are concatenated, so moving a byte between them gives the same MAC.
  const std::vector<std::uint8_t> joined_parts = {'s', 'e', 'r', 'v', 'e', 'r', 1, 2, 3};
  EXPECT_TRUE(verify_key_proof(key, {joined_parts}, proof));

  std::vector<std::uint8_t> longer(proof.begin(), proof.end());
  // The MAC's 32 bytes are intact in this 33-byte candidate, so it is the length alone that
  // refuses it.
  longer.push_back(0);
  EXPECT_FALSE(verify_key_proof(key, {as_bytes(part_a), part_b}, longer));
  EXPECT_FALSE(verify_key_proof(key, {as_bytes(part_a), part_b}, std::span(proof).first(31)));
  // Flips each of the 256 bits in turn; bit 9, for example, is mask 2 in byte 1.
  for (std::size_t bit = 0; bit < proof.size() * 8; ++bit) {
    KeyProof flipped = proof;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_FALSE(verify_key_proof(key, {as_bytes(part_a), part_b}, flipped)) << "bit " << bit;
  }
  SyncKey other = key;
  // One bit of the key, 0xa0 to 0xa1 in its first byte, must be enough to change the MAC.
  other[0] ^= 1;
  EXPECT_FALSE(verify_key_proof(other, {as_bytes(part_a), part_b}, proof));
}

}  // namespace
}  // namespace kestro::tcp_sync
