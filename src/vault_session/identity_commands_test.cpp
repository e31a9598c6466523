// The identity commands through the real dispatcher, on a runtime whose clock
// the test moves, with the in-memory credential store.
#include "vault_session/identity_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <vector>

#include "app_state/app_state.h"
#include "base/runtime.h"
#include "config/config_store.h"
#include "governor/governor.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "vault_session/master_pin.h"

namespace kestro::vault_session {
namespace {

using platform::MemoryCredentialStore;
using Op = MemoryCredentialStore::Operation;

// The refusal of a wrong PIN. The fifth failure has its own text, kJustLocked, so remaining runs
// from 4 down to 1.
std::string wrong(int remaining) {
  return "ERR: WRONG_PIN: Incorrect PIN. " + std::to_string(remaining) + " attempt(s) remaining before lockout.";
}
std::string locked_for(int secs) {
  return "ERR: LOCKED: Too many failed attempts. Try again in " + std::to_string(secs) + " seconds.";
}
const std::string kJustLocked = "ERR: LOCKED: 5 failed attempts. Vault locked for 300 seconds.";
const std::string kOpen = R"({"vault_open":true})";

// Each test gets a new database, in-memory store, clock and session state, and talks to the
// commands by name and JSON text. The helpers below look past the commands at the config rows, the
// store entries and the governor, so a test can tell what a call left behind from what it
// answered.
class IdentityCommandsTest : public ::testing::Test {
 protected:
  // The managed state must be in place before a command runs, as the handlers look it up by type.
  // The store is managed under its base type because the handlers ask for
  // platform::CredentialStore, not the in-memory class.
  void SetUp() override {
    testing::quiet_sqlcipher_log();
    pool_ = testing::migrated_test_pool(dir_ / "identity.db");
    ASSERT_TRUE(pool_);
    app_.state().manage(pool_);
    app_.state().manage(std::static_pointer_cast<platform::CredentialStore>(store_));
    app_.state().manage(state_);
    // A vault key of 64 characters is there from the start, so storing a PIN does not have to make
    // one.
    ASSERT_TRUE(platform::write_credential(*store_, {"kestro-ai", "vault-key"}, std::string(64, '7')));
    ASSERT_TRUE(register_identity_commands(app_.commands(), [this](const shell::AppHandle&) { ++activations_; }));
  }

  // The answer's compact JSON, or "ERR: " and the error text.
  std::string answer(const std::string& name, const std::string& args) {
    auto future = send(name, args);
    auto reply = future.get();
    return reply ? reply->dump() : "ERR: " + reply.error().message;
  }
  // Returns without waiting, which lets several commands be under way at once. The callback holds
  // the promise through a shared pointer, so it is still there when a reply arrives after this
  // function has returned.
  std::future<shell::Reply> send(const std::string& name, const std::string& args) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    shell::deliver_command(app_, shell::Invocation{name, json::parse(args).value(),
                                                   [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    return future;
  }

  // Asks the governor as a gated feature would. The error text tells a session never opened
  // (kAuthRequired) from one that was locked (kVaultLocked).
  std::string access(std::string_view feature) const {
    auto checked = governor::check_vault_access(state_->governor, feature);
    return checked ? "allowed" : checked.error().message;
  }
  // nullopt stands for a failed read as well as for a missing entry, so a test clears planted
  // failures before it relies on this.
  std::optional<std::string> entry(std::string_view user) const {
    auto text = platform::read_credential(*store_, {"kestro-ai", std::string(user)});
    if (!text) return std::nullopt;
    return *text;
  }
  std::optional<std::string> row(std::string_view key) const { return config::read_config_row(*pool_, key).value(); }
  // Writes past the config functions, so a secret can sit in the table unsealed, as the unlock is
  // meant to find it.
  void put_plain_row(std::string_view key, std::string_view value) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", key, value));
    c->release();
  }
  std::string status() { return answer("get_pin_status", "{}"); }

  testing::TempDir dir_;
  // Declared before runtime_, which is given a pointer to it, and runtime_ before app_: members
  // are built in this order and destroyed in reverse.
  ManualClock clock_;
  Runtime runtime_{RuntimeOptions{.scheduler = &clock_}};
  shell::AppHandle app_{runtime_};
  std::shared_ptr<db::DbPool> pool_;
  std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<app_state::AppState> state_ = std::make_shared<app_state::AppState>();
  // Atomic because identity_unlock runs on the blocking pool while the test reads from its own
  // thread.
  std::atomic<int> activations_{0};
};

TEST_F(IdentityCommandsTest, FreshInstallationThenOneIdentityPin) {
  EXPECT_EQ(status(), R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":5})");
  EXPECT_EQ(answer("identity_has_pin", "{}"), "0");
  EXPECT_EQ(answer("identity_set_pin", R"({"pin":"123"})"), "ERR: VALIDATION_ERR: PIN must be at least 4 characters.");
  // Three characters but six bytes in UTF-8: the length rule counts characters, so this is one
  // short.
  EXPECT_EQ(answer("identity_set_pin", R"({"pin":"äöü"})"), "ERR: VALIDATION_ERR: PIN must be at least 4 characters.");
  EXPECT_EQ(access("vault_sync"), governor::kAuthRequired);
  EXPECT_EQ(answer("identity_set_pin", R"({"pin":"1234"})"), "true");
  EXPECT_EQ(access("vault_sync"), "allowed");  // the first PIN opens the session
  EXPECT_EQ(answer("identity_has_pin", "{}"), "4");
  const auto hash = row(config::kMasterPinHashKey);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << *hash;
  // The prefix has 31 characters; then come 22 for a 16-byte salt, a dollar sign and 43 for a
  // 32-byte hash, both in unpadded base64: 97 in all.
  EXPECT_EQ(hash->size(), 31 + 22 + 1 + 43);

  // A second PIN is refused and changes nothing: hash, counters, session.
  ASSERT_TRUE(platform::write_credential(*store_, {"kestro-ai", "pin-attempts"}, "2"));
  ASSERT_EQ(answer("identity_lock", "{}"), "true");
  EXPECT_EQ(answer("identity_set_pin", R"({"pin":"987654"})"),
            "ERR: PIN_ALREADY_SET: A master PIN is already set. Use identity_reset_pin to change it.");
  EXPECT_EQ(row(config::kMasterPinHashKey), hash);
  EXPECT_EQ(answer("identity_has_pin", "{}"), "4");
  EXPECT_EQ(entry("pin-attempts"), "2");
  EXPECT_EQ(access("vault_sync"), governor::kVaultLocked);

  // The length row as stored decides identity_has_pin; an unreadable one answers 4.
  for (auto [stored, shown] : std::map<std::string, std::string>{
           {"6", "6"}, {"+7", "7"}, {"x", "4"}, {"-1", "4"}, {"4294967296", "4"}, {"", "4"}}) {
    // A plus sign is accepted; a minus sign, a letter or 4294967296, one more than 32 bits hold,
    // falls back to 4.
    ASSERT_TRUE(config::write_config_row(*pool_, config::kMasterPinLengthKey, stored));
    EXPECT_EQ(answer("identity_has_pin", "{}"), shown) << stored;
  }

  // The PIN changes only with the old one; the new one has no length rule.
  EXPECT_EQ(answer("identity_reset_pin", R"({"oldPin":"0000","newPin":"12"})"), wrong(2));
  EXPECT_EQ(answer("identity_reset_pin", R"({"oldPin":"1234","newPin":"12"})"), "true");
  EXPECT_EQ(answer("identity_has_pin", "{}"), "2");
  EXPECT_NE(row(config::kMasterPinHashKey), hash);  // a new salt
  EXPECT_FALSE(entry("pin-attempts"));
  EXPECT_EQ(access("vault_sync"), "allowed");
  EXPECT_EQ(answer("identity_unlock", R"({"pin":"12"})"), kOpen);
}

TEST_F(IdentityCommandsTest, ResetWithoutAPinAndTheCredentialStorePin) {
  EXPECT_EQ(answer("identity_reset_pin", R"({"oldPin":"1234","newPin":"5678"})"),
            "ERR: WRONG_PIN: Old PIN is incorrect.");
  EXPECT_EQ(answer("verify_master_pin", R"({"pin":"1234"})"), "ERR: PIN not set. Call set_master_pin first.");
  EXPECT_FALSE(entry("pin-attempts"));  // neither counts

  EXPECT_EQ(answer("set_master_pin", R"({"pin":"1"})"), "null");  // no length rule here
  const auto pin = entry("master-pin");
  ASSERT_TRUE(pin);
  EXPECT_EQ(answer("set_master_pin", R"({"pin":"2222"})"), "ERR: PIN_ALREADY_SET: A master PIN is already set.");
  EXPECT_EQ(entry("master-pin"), pin);
  EXPECT_EQ(answer("verify_master_pin", R"({"pin":"1"})"), "true");
  // The first counted failure: 5 - 1 = 4. The refusals above have left no trace in the counter.
  EXPECT_EQ(answer("verify_master_pin", R"({"pin":"2222"})"), wrong(4));

  // A store that cannot say whether a PIN is there gets none written over it.
  store_->fail_entry(Op::kRead, "master-pin", platform::platform_failure("IsLocked"));
  const auto writes = store_->writes().size();
  EXPECT_EQ(answer("set_master_pin", R"({"pin":"3333"})"), "ERR: Platform secure storage failure: IsLocked");
  EXPECT_EQ(store_->writes().size(), writes);
}

// A PIN set while the vault key's entry is gone: with an encrypted database
// in the data folder no key is made and nothing is written, with the start's
// refusal; without one the key is made, as the start would make it.
TEST_F(IdentityCommandsTest, APinMakesAMissingVaultKeyOnlyWhereTheStartWould) {
  // Points the app's data folder into the temporary directory, where the handlers then look for
  // kestro.db.
  testing::ScopedEnv data("XDG_DATA_HOME", (dir_ / "data").string());
  const std::filesystem::path vault_dir = dir_ / "data" / "com.kestro.desktop";
  std::filesystem::create_directories(vault_dir);
  const std::string encrypted(4096, '\x5a');  // no SQLite header: only its own key opens it
  const platform::CredentialAddress key_entry{"kestro-ai", "vault-key"};
  struct Case {
    std::string command;
    std::string args;
    bool identity_pin_before;
  } cases[] = {
      {"set_master_pin", R"({"pin":"1234"})", false},
      {"identity_set_pin", R"({"pin":"1234"})", false},
      {"identity_reset_pin", R"({"oldPin":"1234","newPin":"5678"})", true},
  };
  // The reset comes last because the identity PIN it needs stays in the database; before
  // identity_set_pin it would bring PIN_ALREADY_SET instead of the missing key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The key is put back for each case so the old PIN can be stored; only then is it deleted.
    // With the encrypted file in place and no key, the set-up itself would be refused.
    ASSERT_TRUE(platform::write_credential(*store_, key_entry, std::string(64, '7')));
    if (c.identity_pin_before) {
      ASSERT_TRUE(store_master_pin_hash(*pool_, *store_, vault_dir, "1234"));
    }
    testing::write_file(vault_dir / "kestro.db", encrypted);
    ASSERT_TRUE(platform::delete_credential(*store_, key_entry));
    const auto writes = store_->writes().size();
    const auto hash = row(config::kMasterPinHashKey);

    const std::string said = answer(c.command, c.args);
    EXPECT_EQ(said.rfind("ERR: the vault key is missing: the credential store (", 0), 0u) << said;
    EXPECT_NE(said.find("has no entry for the entry vault-key.kestro-ai, but the encrypted database " +
                        (vault_dir / "kestro.db").string() +
                        " exists and opens only with its own key. No new key "
                        "was made and nothing was changed"),
              std::string::npos)
        << said;
    EXPECT_EQ(store_->writes().size(), writes);
    EXPECT_FALSE(entry("vault-key"));
    EXPECT_FALSE(entry("master-pin"));
    EXPECT_FALSE(entry("pin-attempts"));
    // Still absent for the two commands that set a first PIN, and still the old PIN's hash for the
    // reset.
    EXPECT_EQ(row(config::kMasterPinHashKey), hash);
    EXPECT_EQ(testing::read_file(vault_dir / "kestro.db"), encrypted);
    EXPECT_EQ(std::filesystem::directory_iterator(vault_dir)->path().filename(), "kestro.db");
  }

  // Nothing encrypted there: the PIN is set and a key made.
  std::filesystem::remove(vault_dir / "kestro.db");
  EXPECT_EQ(answer("set_master_pin", R"({"pin":"1234"})"), "null");
  const auto made = entry("vault-key");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 64u);
  EXPECT_NE(*made, std::string(64, '7'));
  EXPECT_TRUE(entry("master-pin"));
}

TEST_F(IdentityCommandsTest, FiveFailuresInEitherStoreLockBothForFiveMinutes) {
  // Two separate PINs with the same digits, one in the credential store and one in the database;
  // the failure counter is common to both.
  ASSERT_EQ(answer("set_master_pin", R"({"pin":"1234"})"), "null");
  ASSERT_EQ(answer("identity_set_pin", R"({"pin":"1234"})"), "true");
  ASSERT_EQ(answer("identity_lock", "{}"), "true");
  EXPECT_EQ(answer("verify_master_pin", R"({"pin":"0000"})"), wrong(4));
  EXPECT_EQ(answer("verify_master_pin", R"({"pin":"0000"})"), wrong(3));
  EXPECT_EQ(answer("verify_master_pin", R"({"pin":"0000"})"), wrong(2));
  // The fourth failure in a row, though the first against the identity PIN: 5 - 4 = 1.
  EXPECT_EQ(answer("identity_unlock", R"({"pin":"0000"})"), wrong(1));
  EXPECT_EQ(answer("identity_unlock", R"({"pin":"0000"})"), kJustLocked);
  EXPECT_EQ(access("vault_sync"), governor::kVaultLocked);  // wrong PINs leave the session as it was

  // The right PIN is refused while locked and not counted.
  EXPECT_EQ(answer("verify_master_pin", R"({"pin":"1234"})"), locked_for(300));
  EXPECT_EQ(answer("identity_unlock", R"({"pin":"1234"})"), locked_for(300));
  // Still 5 after two more calls: a refusal during the lockout adds nothing and does not extend
  // the window.
  EXPECT_EQ(entry("pin-attempts"), "5");
  EXPECT_EQ(status(), R"({"locked":true,"lockout_secs_remaining":300,"remaining_attempts":0})");
  clock_.advance(std::chrono::seconds(299));
  EXPECT_EQ(answer("identity_unlock", R"({"pin":"1234"})"), locked_for(1));
  // Exactly 300 seconds after the fifth failure the lockout is over; at 299 it still had 1 to go.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(answer("identity_unlock", R"({"pin":"1234"})"), kOpen);
  EXPECT_EQ(status(), R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":5})");
  EXPECT_FALSE(entry("pin-attempts"));
  EXPECT_FALSE(entry("pin-lockout-ts"));

  // A match after three failures starts the count again.
  for (int i = 0; i < 3; ++i) {
    (void)answer("verify_master_pin", R"({"pin":"0000"})");
  }
  EXPECT_EQ(answer("identity_unlock", R"({"pin":"1234"})"), kOpen);
  // With the three failures still counted this would be the fourth and leave 1; the match had
  // cleared them.
  EXPECT_EQ(answer("verify_master_pin", R"({"pin":"0000"})"), wrong(4));

  // With the clock set back before the lockout began, the full window shows
  // until the clock passes that time again.
  for (int i = 0; i < 4; ++i) {
    (void)answer("verify_master_pin", R"({"pin":"0000"})");
  }
  EXPECT_EQ(status(), R"({"locked":true,"lockout_secs_remaining":300,"remaining_attempts":0})");
  clock_.set_now(clock_.now() - std::chrono::hours(2));
  EXPECT_EQ(status(), R"({"locked":true,"lockout_secs_remaining":300,"remaining_attempts":0})");
  EXPECT_EQ(answer("verify_master_pin", R"({"pin":"1234"})"), locked_for(300));
  // Back to the lockout's start plus 100 seconds, so 300 - 100 = 200 remain.
  clock_.set_now(clock_.now() + std::chrono::hours(2) + std::chrono::seconds(100));
  EXPECT_EQ(answer("verify_master_pin", R"({"pin":"1234"})"), locked_for(200));
}

TEST_F(IdentityCommandsTest, TheLockoutAsTheCountersStoreIt) {
  const std::uint64_t now = unix_time_now(clock_);
  struct Case {
    const char* what;
    std::optional<std::string> lockout_ts;
    std::optional<std::string> attempts;
    std::string status;
  };
  const std::string free5 = R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":5})";
  // Worked out against five attempts and a 300 second window: a start 10 seconds ago leaves 290;
  // ten attempts make the window 600, so 400 seconds in leaves 200. Seven attempts with no usable
  // start time lock nothing, yet the attempts left stop at 0 and do not go below.
  // 18446744073709551616 is 2^64, one too many for 64 bits, and 4294967296 is 2^32.
  const Case cases[] = {
      {"a lockout time without attempts locks 300 s", std::to_string(now - 10), std::nullopt,
       R"({"locked":true,"lockout_secs_remaining":290,"remaining_attempts":0})"},
      {"a lockout time with a plus sign", "+" + std::to_string(now), "5",
       R"({"locked":true,"lockout_secs_remaining":300,"remaining_attempts":0})"},
      {"ten attempts lock twice as long", std::to_string(now - 400), "10",
       R"({"locked":true,"lockout_secs_remaining":200,"remaining_attempts":0})"},
      {"a lockout time that is not a number locks nothing", "soon", "7",
       R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":0})"},
      {"an overflowing lockout time locks nothing", "18446744073709551616", std::nullopt, free5},
      {"malformed attempts count 0", std::nullopt, "three", free5},
      {"attempts with a plus", std::nullopt, "+2",
       R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":3})"},
      {"attempts above 32 bits count 0", std::nullopt, "4294967296", free5},
  };
  for (const Case& c : cases) {
    clear_pin_lockout(*store_);
    if (c.lockout_ts) {
      ASSERT_TRUE(platform::write_credential(*store_, {"kestro-ai", "pin-lockout-ts"}, *c.lockout_ts));
    }
    if (c.attempts) {
      ASSERT_TRUE(platform::write_credential(*store_, {"kestro-ai", "pin-attempts"}, *c.attempts));
    }
    EXPECT_EQ(status(), c.status) << c.what;
  }
  // An expired lockout is cleared by the next look.
  clear_pin_lockout(*store_);
  // Exactly 300 seconds old, the first moment at which the window has passed.
  ASSERT_TRUE(platform::write_credential(*store_, {"kestro-ai", "pin-lockout-ts"}, std::to_string(now - 300)));
  ASSERT_TRUE(platform::write_credential(*store_, {"kestro-ai", "pin-attempts"}, "5"));
  EXPECT_EQ(status(), free5);
  EXPECT_FALSE(entry("pin-attempts"));
  EXPECT_FALSE(entry("pin-lockout-ts"));
}

TEST_F(IdentityCommandsTest, ConcurrentWrongPinsCountOneByOne) {
  ASSERT_TRUE(store_master_pin_hash(*pool_, *store_, dir_.path(), "1234"));
  std::vector<std::future<shell::Reply>> calls;
  // All twenty are sent before a reply is awaited, so the blocking pool may run several at once
  // and the counting must hold up against overlap.
  for (int i = 0; i < 20; ++i) calls.push_back(send("identity_unlock", R"({"pin":"9999"})"));
  std::map<std::string, int> seen;
  for (auto& call : calls) {
    auto reply = call.get();
    ASSERT_FALSE(reply);
    // Cut at the first full stop, which drops the attempts or seconds left and leaves one key for
    // each kind of refusal.
    ++seen[reply.error().message.substr(0, reply.error().message.find('.'))];
  }
  // 4 + 1 + 15 = 20. If two calls read the same count before either wrote it, there would be more
  // than four plain refusals.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"WRONG_PIN: Incorrect PIN", 4},
                                              {"LOCKED: 5 failed attempts", 1},
                                              {"LOCKED: Too many failed attempts", 15}}));
  EXPECT_EQ(entry("pin-attempts"), "5");
  EXPECT_EQ(access("vault_sync"), governor::kAuthRequired);
}

TEST_F(IdentityCommandsTest, AStoreThatFailsTheCountersLetsNoPinThrough) {
  ASSERT_EQ(answer("set_master_pin", R"({"pin":"1234"})"), "null");
  ASSERT_TRUE(store_master_pin_hash(*pool_, *store_, dir_.path(), "1234"));
  ASSERT_TRUE(platform::write_credential(*store_, {"kestro-ai", "pin-attempts"}, "2"));
  const std::string failed = "ERR: Platform secure storage failure: IsLocked";

  // With the count unreadable, right and wrong PINs get the same error, so an answer tells nothing
  // about the PIN.
  store_->fail_entry(Op::kRead, "pin-attempts", platform::platform_failure("IsLocked"));
  for (const char* pin : {"1234", "0000"}) {
    EXPECT_EQ(answer("verify_master_pin", std::string(R"({"pin":")") + pin + "\"}"), failed) << pin;
    EXPECT_EQ(answer("identity_unlock", std::string(R"({"pin":")") + pin + "\"}"), failed) << pin;
    EXPECT_EQ(answer("identity_reset_pin", std::string(R"({"oldPin":")") + pin + R"(","newPin":"5555"})"), failed);
  }
  EXPECT_EQ(status(), failed);
  store_->clear_failures();
  EXPECT_EQ(entry("pin-attempts"), "2");

  // Reads work again but every write fails. The right PIN meets that error too, so an attempt is
  // not accepted unless the counter can be written.
  store_->fail(Op::kWrite, platform::no_storage_access_failure("no bus"));
  for (const char* pin : {"1234", "0000"}) {
    EXPECT_EQ(answer("verify_master_pin", std::string(R"({"pin":")") + pin + "\"}"),
              "ERR: Couldn't access platform secure storage: no bus");
    EXPECT_EQ(answer("identity_unlock", std::string(R"({"pin":")") + pin + "\"}"),
              "ERR: Couldn't access platform secure storage: no bus");
  }
  store_->clear_failures();
  EXPECT_EQ(entry("pin-attempts"), "2");
  EXPECT_FALSE(entry("pin-lockout-ts"));
  EXPECT_EQ(access("vault_sync"), governor::kAuthRequired);
  EXPECT_EQ(activations_, 0);

  // A missing counter is not a failure: it counts from 0.
  clear_pin_lockout(*store_);
  EXPECT_EQ(answer("verify_master_pin", R"({"pin":"0000"})"), wrong(4));
}

TEST_F(IdentityCommandsTest, UnlockSealsPlainSecretsAndLockCloses) {
  // Two plain rows, a secret and an ordinary setting, and one row sealed already: the unlock
  // should change just the first.
  put_plain_row("brave_api_key", "brv-plain-value");
  put_plain_row("active_chat_model", "llama3");
  ASSERT_TRUE(config::write_config_value(*pool_, *store_, "x_token", "tok"));
  const auto sealed_before = row("x_token");
  ASSERT_TRUE(sealed_before && config::is_sealed_value(*sealed_before));

  const std::string allowed = "allowed";
  EXPECT_EQ(answer("identity_unlock", R"({"pin":"1234"})"),
            "ERR: PIN_NOT_SET: No master PIN configured. Call identity_set_pin first.");
  EXPECT_EQ(access("vault_sync"), governor::kAuthRequired);
  EXPECT_EQ(answer("identity_lock", "{}"), "true");
  // Locking a session that was never opened does not turn it into a locked one.
  EXPECT_EQ(access("vault_sync"), governor::kAuthRequired);
  EXPECT_EQ(row("brave_api_key"), "brv-plain-value");  // nothing sealed without an unlock

  ASSERT_TRUE(store_master_pin_hash(*pool_, *store_, dir_.path(), "1234"));
  EXPECT_EQ(answer("identity_unlock", R"({"pin":"0000"})"), wrong(4));
  EXPECT_EQ(access("vault_sync"), governor::kAuthRequired);
  EXPECT_EQ(answer("identity_unlock", R"({"pin":"1234"})"), kOpen);
  EXPECT_EQ(access("vault_sync"), allowed);
  // One for the one success; the unlock without a PIN and the wrong PIN started nothing.
  EXPECT_EQ(activations_, 1);
  const auto brave = row("brave_api_key");
  ASSERT_TRUE(brave);
  EXPECT_TRUE(config::is_sealed_value(*brave)) << "still plain";
  EXPECT_EQ(config::read_config_value(*pool_, *store_, "brave_api_key").value(), "brv-plain-value");
  EXPECT_EQ(row("active_chat_model"), "llama3");
  // Compared as stored text: sealed again it would still pass is_sealed_value, so only equality
  // shows it was left alone.
  EXPECT_EQ(row("x_token"), sealed_before);

  EXPECT_EQ(answer("identity_lock", "{}"), "true");
  EXPECT_EQ(access("vault_sync"), governor::kVaultLocked);
  EXPECT_EQ(access("python_exec"), governor::kVaultLocked);
  // Not every feature is behind the vault; these two stay open with the session locked.
  for (auto feature : {"chat", "web_search"}) {
    EXPECT_EQ(access(feature), allowed);
  }

  // A row that cannot be sealed (no vault key) is skipped; the unlock still succeeds.
  put_plain_row("other_secret", "s3");
  // Only the key's entry fails; the PIN counters can still be read, so the PIN check itself goes
  // through.
  store_->fail_entry(Op::kRead, "vault-key", platform::platform_failure("gone"));
  EXPECT_EQ(answer("identity_unlock", R"({"pin":"1234"})"), kOpen);
  EXPECT_EQ(row("other_secret"), "s3");
  EXPECT_EQ(activations_, 2);
  EXPECT_EQ(access("vault_sync"), allowed);
}

}  // namespace
}  // namespace kestro::vault_session
