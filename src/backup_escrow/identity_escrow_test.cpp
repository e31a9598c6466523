// The identity payload commands through the real dispatcher (the blocking
// pool runs them), with the in-memory credential store.
#include "backup_escrow/identity_escrow.h"

#include <gtest/gtest.h>

#include <regex>

#include "backup_escrow/escrow_commands.h"
#include "base/runtime.h"
#include "platform/fake/memory_credential_store.h"
#include "shell/app_handle.h"
#include "tests/support/command_harness.h"

namespace kestro::backup_escrow {
namespace {

using platform::MemoryCredentialStore;
using Op = MemoryCredentialStore::Operation;

constexpr std::string_view kOpenFailed = "AES-256-GCM decryption failed";
// Where the installation salt is kept; the tests overwrite it, look for it and make reading it
// fail.
const platform::CredentialAddress kSaltEntry{"kestro-ai", "installation-salt"};

// Sealed by an independent tool under the label salt, password "legacy-pass".
constexpr std::string_view kLegacySealed =
    "e5ed164801d7e83133e0dd1ea721afd2e7ef3a892f5e60d60f1f1dd83d316503abaef8a8708c5d64dd92a6f17d79927a17d222f0639d14"
    "3d4fdb8a4c53cc14fe922011b708575ceeefdec4239f74a130";
constexpr std::string_view kLegacyNonce = "000102030405060708090a0b";
// 64 characters, the plaintext that kLegacySealed has to give back.
const std::string kLegacyKey = "4b6579" + std::string(58, 'e');

class IdentityEscrowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handlers ask for state<CredentialStore>, so the store is registered under the base type and
    // not as the in-memory class.
    app_.state().manage(std::static_pointer_cast<platform::CredentialStore>(store_));
    ASSERT_TRUE(register_backup_escrow_commands(app_.commands()));
  }
  // The answer's compact JSON, or "ERR: " and the error text.
  std::string answer(const std::string& name, json::Value args) {
    auto reply = testing::deliver_and_wait(app_, name, std::move(args));
    // The prefix keeps an error apart from an answer: a successful text answer starts with a JSON
    // quote instead.
    return reply ? reply->dump() : "ERR: " + reply.error().message;
  }
  std::string open(json::Value payload, const std::string& password) {
    json::Object args;
    args["payload"] = std::move(payload);
    args["identityPassword"] = json::Value(password);
    return answer("decrypt_from_escrow", json::Value(std::move(args)));
  }
  std::string seal(const std::string& key, const std::string& password) {
    json::Object args;
    args["vaultKey"] = json::Value(key);
    args["identityPassword"] = json::Value(password);
    return answer("encrypt_for_escrow", json::Value(std::move(args)));
  }

  // Members are built in this order and destroyed in reverse, so the runtime that app_ is
  // constructed with exists before it and outlives it.
  Runtime runtime_;
  shell::AppHandle app_{runtime_};
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
};

// Follows two payloads of the same key and password, then changes one ingredient at a time: letter
// case, password, ciphertext and finally the installation salt.
TEST_F(IdentityEscrowTest, FreshSaltsEachTimeAndOnlyTheRightPasswordHereOpens) {
  const std::string key = std::string(64, 'd');
  const std::string first = seal(key, "canary-pass");
  const std::string second = seal(key, "canary-pass");
  ASSERT_FALSE(first.starts_with("ERR")) << first;
  // Equal inputs must still give different payloads, as the user salt and the nonce are drawn
  // afresh for each call.
  EXPECT_NE(first, second);
  // The 64-byte key and the 16-byte tag make 80 bytes, hence 160 hex digits.
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\{"encrypted_vault_key":"[0-9a-f]{160}","nonce":"[0-9a-f]{24}",)"
                                                 R"("user_salt":"[0-9a-f]{32}"\})")))
      << first;
  for (const auto& payload : {first, second}) {
    EXPECT_EQ(open(json::parse(payload).value(), "canary-pass"), "\"" + key + "\"");
  }

  const EscrowPayload made = deserialize_escrow_payload(json::parse(first).value()).value();
  EscrowPayload flipped = made;
  // Swaps the digit for one that is sure to differ, since the random ciphertext may already hold
  // an 'a' here.
  flipped.encrypted_vault_key[10] = flipped.encrypted_vault_key[10] == 'a' ? 'b' : 'a';
  // The hex of all three members is read in either case, so upper-case digits must still open.
  EscrowPayload upper = made;
  for (std::string* member : {&upper.encrypted_vault_key, &upper.nonce, &upper.user_salt}) {
    for (char& c : *member) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(open(json::to_value(upper), "canary-pass"), "\"" + key + "\"");
  EXPECT_EQ(open(json::parse(first).value(), "wrong-pass"), "ERR: " + std::string(kOpenFailed));
  EXPECT_EQ(open(json::to_value(flipped), "canary-pass"), "ERR: " + std::string(kOpenFailed));
  // A different salt in the store stands for a different installation: the password and the
  // payload are right, yet the derived key is not.
  ASSERT_TRUE(platform::write_credential(*store_, kSaltEntry, std::string(32, '5')));  // another installation
  EXPECT_EQ(open(json::parse(first).value(), "canary-pass"), "ERR: " + std::string(kOpenFailed));

  // An empty key under an empty password is valid: the sealed value is then just the tag, and it
  // opens to an empty text instead of an error.
  const std::string empty_password = seal("", "");
  EXPECT_EQ(open(json::parse(empty_password).value(), ""), "\"\"");
}

TEST_F(IdentityEscrowTest, OlderPayloadsOpenAnywhereInEveryAcceptedShape) {
  const auto sealed = json::Value(std::string(kLegacySealed));
  const auto nonce = json::Value(std::string(kLegacyNonce));
  json::Object without_salt{{"encrypted_vault_key", sealed}, {"nonce", nonce}, {"other", json::Value(1)}};
  json::Object empty_salt{{"encrypted_vault_key", sealed}, {"nonce", nonce}, {"user_salt", json::Value("")}};
  // Four spellings of one record: an object without user_salt, an object with an empty one, and
  // arrays of two and three.
  const json::Value shapes[] = {json::Value(without_salt), json::Value(empty_salt),
                                json::Value(json::Array{sealed, nonce}),
                                json::Value(json::Array{sealed, nonce, json::Value("")})};
  for (const auto& shape : shapes) EXPECT_EQ(open(shape, "legacy-pass"), "\"" + kLegacyKey + "\"") << shape.dump();
  EXPECT_TRUE(store_->writes().empty());  // the installation salt was never needed
}

TEST_F(IdentityEscrowTest, MalformedPayloadsAndSalts) {
  EXPECT_EQ(open(json::Value(json::Array{json::Value("e")}), "p"),
            "ERR: invalid args `payload` for command `decrypt_from_escrow`: invalid length 1, expected struct "
            "EscrowPayload with 3 elements");
  // 32 digits give 16 bytes, the size of a bare tag, and the nonce's 24 digits give the proper 12,
  // so these two members are well formed and only the user salt is at fault.
  const std::string sealed(32, 'a');
  const std::string nonce(24, 'b');
  auto payload = [&](const std::string& user_salt) {
    return json::Value(json::Array{json::Value(sealed), json::Value(nonce), json::Value(user_salt)});
  };
  // 31 digits cannot be paired into bytes, so decoding fails before the store is reached.
  EXPECT_EQ(open(payload(std::string(31, 'c')), "p"), "ERR: ESCROW_SALT_DECODE: Odd number of digits");
  EXPECT_TRUE(store_->writes().empty());  // refused before the installation salt was asked for
  // 30 digits decode cleanly to 15 bytes, one short, and that length is checked only after the
  // installation salt has been fetched.
  EXPECT_EQ(open(payload(std::string(30, 'c')), "p"), "ERR: ESCROW_SALT_INVALID: expected 16 bytes");
  EXPECT_TRUE(platform::read_credential(*store_, kSaltEntry));  // made on the way
  // Leaves out the user salt, so the label salt applies and the faults in the nonce or the sealed
  // value are the ones reported. The nonce is the first parameter here but the second array
  // element.
  const auto bare_hex = [&](std::string n, std::string s) {
    return open(json::Value(json::Array{json::Value(std::move(s)), json::Value(std::move(n))}), "p");
  };
  // Still 24 characters, so the length is not the complaint: a 0x prefix is simply not hex.
  EXPECT_EQ(bare_hex("0x" + nonce.substr(2), sealed), "ERR: Invalid character 'x' at position 1");
  // 22 digits are valid hex for 11 bytes; the wrong nonce length reads like any other failure to
  // open.
  EXPECT_EQ(bare_hex(nonce.substr(2), sealed), "ERR: " + std::string(kOpenFailed));
  EXPECT_EQ(bare_hex(nonce, sealed.substr(1)), "ERR: Odd number of digits");
  // One byte is too short to hold the 16-byte tag, and it too gives the general message.
  EXPECT_EQ(bare_hex(nonce, "aa"), "ERR: " + std::string(kOpenFailed));
}

TEST_F(IdentityEscrowTest, ALockedKeyringSealsAndOpensNothing) {
  // Made while the store still works, so this payload is good and its later refusal can only come
  // from the locked entry.
  const std::string made = seal("key", "pw");
  store_->fail_entry(Op::kRead, "installation-salt", platform::no_storage_access_failure("the keyring is locked"));
  // Counted after the first seal, which stored a new installation salt.
  const auto writes = store_->writes().size();
  const std::string locked = "ERR: Couldn't access platform secure storage: the keyring is locked";
  EXPECT_EQ(seal("key", "pw"), locked);
  EXPECT_EQ(open(json::parse(made).value(), "pw"), locked);
  // A failed read must not pass for a missing salt: writing a fresh one over it would make every
  // payload sealed so far with the old salt unopenable.
  EXPECT_EQ(store_->writes().size(), writes);
}

}  // namespace
}  // namespace kestro::backup_escrow
