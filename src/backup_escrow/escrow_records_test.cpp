/*
 * Pins down the JSON form of both escrow records: the exact text written, the shapes accepted and
 * the precise error for each refused shape. The escrow file is read from raw text, so its errors
 * carry a line and column; the payload is read from a value already parsed, so its errors carry
 * none. Each table runs through one loop that names the failing input.
 */
#include "backup_escrow/escrow_records.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::backup_escrow {
namespace {

// Takes the result of either reader. The placeholder matches no expected error, so an input
// wrongly accepted shows up as a mismatch.
std::string error_of(const auto& result) {
  return result.has_value() ? std::string("(no error)") : result.error().message;
}

constexpr std::string_view kSalt = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kNonce = "0a0b0c0d0e0f101112131415";

TEST(BackupEscrow, WrittenIndentedAndReadBack) {
  // The reader and writer do not look at hex or lengths, so "deadbeef" will do although it is too
  // short to hold a tag.
  const BackupEscrow escrow{1, std::string(kSalt), std::string(kNonce), "deadbeef"};
  const std::string text = serialize_backup_escrow(escrow);
  EXPECT_EQ(text,
            "{\n  \"v\": 1,\n  \"salt\": \"000102030405060708090a0b0c0d0e0f\",\n"
            "  \"nonce\": \"0a0b0c0d0e0f101112131415\",\n  \"wrapped_key\": \"deadbeef\"\n}");
  EXPECT_EQ(*deserialize_backup_escrow(text), escrow);
}

TEST(BackupEscrow, ReaderCases) {
  // The column is where the reader stopped: in {"v":256 the number fills columns 6 to 8, giving
  // column 8, while a missing member is noticed only at the closing brace, column 30. Unknown
  // members are skipped, but a repeated one is refused. 1.0 and 1e0 are refused although their
  // value is whole, because the number's form decides.
  const struct {
    std::string_view text;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {R"({"wrapped_key":"k","nonce":"n","salt":"s","v":1,"comment":{"x":[1]}})", ""},
      {R"({"v":2,"salt":"s","nonce":"n","wrapped_key":"k"})", ""},
      {R"({"v":0,"salt":"","nonce":"odd","wrapped_key":""})", ""},
      {R"( [1,"s","n","k"]
)",
       ""},
      {R"({"v":1.0,"salt":"s","nonce":"n","wrapped_key":"k"})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 8"},
      {R"({"v":256,"salt":"s","nonce":"n","wrapped_key":"k"})",
       "invalid value: integer `256`, expected u8 at line 1 column 8"},
      {R"({"v":-1,"salt":"s","nonce":"n","wrapped_key":"k"})",
       "invalid value: integer `-1`, expected u8 at line 1 column 7"},
      {R"({"v":1e0,"salt":"s","nonce":"n","wrapped_key":"k"})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 8"},
      {R"({"v":"1","salt":"s","nonce":"n","wrapped_key":"k"})",
       "invalid type: string \"1\", expected u8 at line 1 column 8"},
      {R"({"v":1,"salt":"s","nonce":"n"})", "missing field `wrapped_key` at line 1 column 30"},
      {R"({"v":1,"salt":null,"nonce":"n","wrapped_key":"k"})",
       "invalid type: null, expected a string at line 1 column 18"},
      {R"({"v":1,"v":1,"salt":"s","nonce":"n","wrapped_key":"k"})", "duplicate field `v` at line 1 column 10"},
      {R"({"v":1,"salt":"s","nonce":"n","wrapped_key":"k"} trailing)", "trailing characters at line 1 column 50"},
      {R"([1,"s","n"])", "invalid length 3, expected struct BackupEscrow with 4 elements at line 1 column 11"},
      {R"([1,"s","n","k","x"])", "trailing characters at line 1 column 16"},
      {R"("escrow")", "invalid type: string \"escrow\", expected struct BackupEscrow at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto read = deserialize_backup_escrow(c.text);
    // Accepted inputs are checked only for being accepted; the values read are compared in the
    // round trip above and in the line after the loop.
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << error_of(read);
    } else {
      EXPECT_EQ(error_of(read), c.error) << c.text;
    }
  }
  // An unfamiliar version passes through unchanged, so that the caller can be the one to refuse
  // it.
  EXPECT_EQ(deserialize_backup_escrow(R"({"v":2,"salt":"s","nonce":"n","wrapped_key":"k"})")->v, 2);
}

// The payload is written compactly, unlike the indented escrow file, and user_salt comes last,
// which is what lets the array form leave it out.
TEST(EscrowPayload, WrittenInMemberOrder) {
  EXPECT_EQ(json::write(EscrowPayload{"c0ffee", std::string(kNonce), std::string(kSalt)}),
            R"({"encrypted_vault_key":"c0ffee","nonce":"0a0b0c0d0e0f101112131415",)"
            R"("user_salt":"000102030405060708090a0b0c0d0e0f"})");
}

TEST(EscrowPayload, ReaderCases) {
  // A missing user_salt reads as the empty string, in an object as in an array of two, so the same
  // record results as from an explicit "".
  const struct {
    std::string_view payload;
    EscrowPayload expected;
  } accepted[] = {
      {R"({"encrypted_vault_key":"e","nonce":"n","user_salt":"u"})", {"e", "n", "u"}},
      {R"({"nonce":"n","encrypted_vault_key":"e","note":1})", {"e", "n", ""}},
      {R"(["e","n"])", {"e", "n", ""}},
      {R"(["e","n","u"])", {"e", "n", "u"}},
      {R"({"encrypted_vault_key":"e","nonce":"abc"})", {"e", "abc", ""}},
  };
  for (const auto& c : accepted) {
    // The inputs are well-formed JSON, so the parse can be dereferenced and a failure comes from
    // the record reader.
    auto read = deserialize_escrow_payload(*json::parse(c.payload));
    EXPECT_TRUE(read.has_value() && *read == c.expected) << c.payload << ": " << error_of(read);
  }

  // Leaving user_salt out is allowed, but null is not the same as absent and is refused. An array
  // of one is too short even with the default, yet the message still counts all 3 elements.
  const struct {
    std::string_view payload;
    std::string_view error;
  } refused[] = {
      {R"(["e","n","u","x"])", "invalid length 4, expected fewer elements in array"},
      {R"(["e"])", "invalid length 1, expected struct EscrowPayload with 3 elements"},
      {R"({"encrypted_vault_key":"e","nonce":"n","user_salt":null})", "invalid type: null, expected a string"},
      {R"({"encrypted_vault_key":"e","nonce":12})", "invalid type: integer `12`, expected a string"},
      {R"({"nonce":"n"})", "missing field `encrypted_vault_key`"},
      {"true", "invalid type: boolean `true`, expected struct EscrowPayload"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of(deserialize_escrow_payload(*json::parse(c.payload))), c.error) << c.payload;
  }
}

}  // namespace
}  // namespace kestro::backup_escrow
