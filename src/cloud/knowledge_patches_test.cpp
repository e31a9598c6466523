/*
 * Pins down the canonical text, the signature check and the sync command that joins them. The text
 * is compared with Python's JSON writer and with fixed number cases, since a one-byte difference
 * would change the digest and void a good signature. The sync tests let a fake service send
 * signed, altered or malformed replies, run the command through the dispatcher, and compare both
 * its answer and the cached row. Most refusal checks therefore start from a row already filled, so
 * that an unwanted write would show.
 */
#include "cloud/knowledge_patches.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "cloud/cloud_commands.h"
#include "config/config_table.h"
#include "identity/credential_entries.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/command_harness.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/run_program.h"

namespace kestro::cloud {
namespace {

using testing::FakeResponse;

std::string canonical(std::string_view text) { return canonical_patch_text(json::parse(text).value()); }

TEST(CanonicalPatchText, MatchesPythonsSortedCompactWriterForStringsAndIntegers) {
  // The last case covers sorting and duplicates: it becomes
  // {"Z":3,"a":"x","aa":{"x":[true,false],"y":null},"b":4,"é":2}, with the later "b" winning.
  // Fractions are left out because the two writers spell exponents differently: Python prints
  // 1e+16 where this code prints 1e16.
  const std::vector<std::string> cases = {
      R"("a\"b\\c/d")",
      R"("\b\t\n\f\r\u0001\u001f\u007f")",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\u2028\"",
      "-9223372036854775808",
      "18446744073709551615",
      "[1,-2,0, 7 ]",
      R"({"b":1,"a":"x","é":2,"Z":3,"aa":{"y":null,"x":[true,false]},"b":4})",
  };
  // Each text is one argument and gives one output line. The split below relies on that: a newline
  // inside a string is written as \n, so it cannot break a line.
  std::vector<std::string> args = {
      "-c",
      "import json,sys\n"
      "for c in sys.argv[1:]:\n"
      "  print(json.dumps(json.loads(c),sort_keys=True,separators=(',',':'),ensure_ascii=False))"};
  args.insert(args.end(), cases.begin(), cases.end());
  const auto run = testing::run_program("/usr/bin/python3", args);
  if (run.exit_code != 0) GTEST_SKIP() << "python3 is not usable here: " << run.err;
  std::string expected = run.out;
  for (const std::string& text : cases) {
    const std::size_t end = expected.find('\n');
    // Stops the test if Python printed fewer lines than there are cases; substr and erase below
    // need a valid position.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(canonical(text), expected.substr(0, end)) << text;
    expected.erase(0, end + 1);
  }
}

TEST(CanonicalPatchText, Numbers) {
  // The spelling decides the kind of number: "100" stays an integer, while "1e2" is read as
  // floating point and becomes "100.0". 18446744073709551615 is the largest 64-bit integer, and
  // one more turns into a float. Small values switch to an exponent between 0.00001 and 1e-6.
  const std::pair<const char*, const char*> cases[] = {
      {"1.0", "1.0"},
      {"100", "100"},
      {"1e2", "100.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-0.0", "-0.0"},
      // The reader keeps the sign of a negative zero, integer or not.
      {"-0", "-0.0"},
      {"1e16", "1e16"},
      {"1.5e-7", "1.5e-7"},
      {"0.1", "0.1"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {R"("\u001f")", R"("\u001f")"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(canonical(text), expected) << text;
}

// A signed-in session (a token good for decades) and the patch commands
// through the real dispatcher, verifying with the test key.
class KnowledgePatchSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testing::test_patch_key_hex();
    // 64 digits are the 32 bytes the verifier asks for; with any other length the signature tests
    // would only see key errors.
    ASSERT_EQ(key_.size(), 64u);
    ASSERT_TRUE(register_cloud_account_commands(harness_.commands(), key_));
    harness_.app().state().manage<platform::CredentialStore>(store_);
    ASSERT_TRUE(identity::write_session_token(*store_, testing::access_token_expiring(4102444800), false));
  }

  void service_sends(std::string reply) {
    cloud_.service().route("GET", "/api/knowledge/patches", FakeResponse::json(std::move(reply)));
  }
  // An envelope of `patches` (sent as written) with `sig`.
  void envelope(const std::string& patches, const std::string& sig) {
    // The list is spliced in as raw text, so a test controls the spacing and member order that go
    // over the wire.
    service_sends(R"({"sig":")" + sig + R"(", "patches":)" + patches + "}");
  }
  std::string sync() const { return harness_.answer("knowledge_patch_sync", "{}"); }
  std::string cached() const {
    auto row = config::read_config_row(harness_.pool(), kPatchesCacheKey);
    // The read yields an optional row inside a result; a failed read and a missing row both show
    // as "(none)".
    return row && *row ? **row : "(none)";
  }

  testing::FakeCloud cloud_;
  testing::CommandHarness harness_;
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  std::string key_;
};

TEST_F(KnowledgePatchSyncTest, ASignedListVerifiesOverItsCanonicalTextAndEveryRefusalKeepsTheCache) {
  // Already in canonical form, so the signature made from it must also fit the differently spaced
  // reply below, and the cache must hold this text and not the one received.
  const std::string stored = R"([{"a":"x","b":1},"two",[3]])";
  const std::string sig = testing::sign_patch_digest(stored);
  ASSERT_EQ(sig.size(), 128u);
  // Members reordered and re-spaced on the wire.
  envelope("[ {\"b\" : 1,\n \"a\":\"x\"} , \"two\", [ 3 ] ]", sig);
  log::CaptureScope capture(log::Level::kDebug);
  // Counts the three top-level items, not the members inside them.
  EXPECT_EQ(sync(), "3");
  EXPECT_EQ(cached(), stored);
  EXPECT_NE(capture.sink().text().find("[cloud] Knowledge patch signature verified — 3 patches accepted"),
            std::string::npos);

  // S + L: the same S modulo the group order, which a lax verifier accepts.
  std::string s_plus_l;
  {
    // The first 32 bytes of the signature are R and the last 32 are S, little endian. The order is
    // therefore added from index 32 upward, and R stays unchanged.
    const auto bytes = from_hex(sig).value();
    // L = 2^252 + 27742317777372353535851937790883648493, little endian.
    const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      // At most 255 + 255 + 1 = 511, so the carry is 0 or 1. A byte 0x20 plus 0xed gives 0x10d:
      // 0x0d is stored and 1 carried. S is below L, and twice L is below 2^254, so no carry is
      // left after the last byte.
      const unsigned sum = out[32 + i] + order[i] + carry;
      out[32 + i] = static_cast<std::uint8_t>(sum & 0xFF);
      carry = sum >> 8;
    }
    s_plus_l = to_hex(std::span<const std::uint8_t>(out));
  }
  const std::string failed = std::string(kPatchSignatureFailed);
  // Reordering object members is harmless, as the first sync showed, but the order of an array is
  // part of what is signed.
  const std::pair<std::string, std::string> refusals[] = {
      {R"([{"a":"y","b":1},"two",[3]])", failed},  // a changed value
      {R"(["two",{"a":"x","b":1},[3]])", failed},  // the array reordered
  };
  for (const auto& [patches, answer] : refusals) {
    envelope(patches, sig);
    EXPECT_EQ(sync(), "ERR: " + answer) << patches;
    EXPECT_EQ(cached(), stored);
  }
  // 126 digits decode to 63 bytes and fail on length; 127 digits are no whole number of bytes and
  // fail as hex. The S + L signature has the right form and is refused only by the verification
  // itself.
  const std::pair<std::string, std::string> bad_signatures[] = {
      {sig.substr(0, 126), "PATCH_VERIFY_ERROR: signature wrong length"},
      {sig.substr(0, 127), "PATCH_VERIFY_ERROR: invalid signature hex"},
      {s_plus_l, failed},
  };
  for (const auto& [signature, answer] : bad_signatures) {
    // Sends the genuine list, so the signature alone can be the cause of the refusal.
    envelope(stored, signature);
    EXPECT_EQ(sync(), "ERR: " + answer) << signature;
    EXPECT_EQ(cached(), stored);
  }
}

TEST(PatchSignature, KeyChecksComeBeforeTheSignatureIsRead) {
  const std::string text = "[]";
  const std::string sig = testing::sign_patch_digest(text);
  const std::string key = testing::test_patch_key_hex();
  ASSERT_TRUE(verify_patch_signature(text, sig, key));
  // 62 digits decode cleanly to 31 bytes, so the length check answers; 63 digits already fail as
  // hex. The last two keys have the right length and reach the curve check.
  const std::pair<std::string, std::string> cases[] = {
      {"", "PATCH_VERIFY_ERROR: public key wrong length"},
      {key.substr(0, 63), "PATCH_VERIFY_ERROR: invalid public key hex"},
      {key.substr(0, 62), "PATCH_VERIFY_ERROR: public key wrong length"},
      // y = 2 has no x on the curve; y = 2^255 - 1 is not below p.
      {"02" + std::string(62, '0'), "PATCH_VERIFY_ERROR: public key is not a curve point"},
      {std::string(62, 'f') + "7f", "PATCH_VERIFY_ERROR: public key is not a curve point"},
  };
  for (const auto& [bad_key, answer] : cases) {
    // "zz" is not hex, so an answer that names the key shows that the signature had not been
    // looked at.
    const auto status = verify_patch_signature(text, "zz", bad_key);
    ASSERT_FALSE(status) << bad_key;
    EXPECT_EQ(status.error().message, answer) << bad_key;
  }
}

TEST_F(KnowledgePatchSyncTest, UnsignedAndMalformedRepliesAreRefused) {
  const std::string stored = "[1]";
  // Fills the row with a valid list first, so that "unchanged" below means "[1]" and not merely
  // empty.
  envelope(stored, testing::sign_patch_digest(stored));
  ASSERT_EQ(sync(), "1");

  // Opened after the accepted sync, so the captured text holds only what the refused replies log.
  log::CaptureScope capture(log::Level::kDebug);
  const std::string unsigned_list = "ERR: " + std::string(kPatchesNotSigned);
  const std::string malformed = "ERR: " + std::string(kPatchesParseError);
  // A list without a usable signature and a reply without a list get different answers. A "sig" of
  // 5 belongs to the first group, a "patches" object or a bare string to the second.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", unsigned_list},
      {R"({"patches":[],"sig":5})", unsigned_list},
      {R"({"patches":[2]})", unsigned_list},
      {R"({"x":1})", malformed},
      {R"({"patches":{}})", malformed},
      {R"("patches")", malformed},
  };
  for (const auto& [reply, answer] : cases) {
    service_sends(reply);
    EXPECT_EQ(sync(), answer) << reply;
    EXPECT_EQ(cached(), stored);
  }
  // Only the bare list says it came without an envelope.
  const std::string text = capture.sink().text();
  const std::string warning =
      "[cloud] Knowledge patches received without signature envelope — skipping verification (legacy format)";
  // Must come before the comparison below: if the warning were missing, find and rfind would both
  // return npos and compare equal. When it is present, equal positions mean it was logged once.
  ASSERT_NE(text.find(warning), std::string::npos);
  EXPECT_EQ(text.find(warning), text.rfind(warning));
}

TEST_F(KnowledgePatchSyncTest, WithoutABuildKeyASignedListIsRefusedAndSessionErrorsPassThrough) {
  testing::CommandHarness keyless;
  ASSERT_TRUE(register_cloud_account_commands(keyless.commands(), ""));
  // Shares the signed-in store, so the request itself succeeds and the missing key is what stops
  // the sync.
  keyless.app().state().manage<platform::CredentialStore>(store_);
  envelope("[]", testing::sign_patch_digest("[]"));
  EXPECT_EQ(keyless.answer("knowledge_patch_sync", "{}"), "ERR: PATCH_VERIFY_ERROR: public key wrong length");

  // Without a session the request fails before there is a reply to verify, and its error reaches
  // the caller unchanged. No sync through harness_ has succeeded in this test, so its row does not
  // exist.
  identity::delete_session_tokens(*store_);
  EXPECT_EQ(sync(), "ERR: AUTH_REQUIRED");
  EXPECT_EQ(cached(), "(none)");
}

}  // namespace
}  // namespace kestro::cloud
