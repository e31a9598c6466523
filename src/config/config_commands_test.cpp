/*
 * Drives the configuration commands through the dispatcher, as the user interface does, against a
 * real database file and an in-memory credential store. One long test walks through setting,
 * masking, the PIN refusals and a locked vault; its steps build on the rows written before them.
 */
#include "config/config_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "base/runtime.h"
#include "config/config_store.h"
#include "db/migrations.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/test_db.h"

namespace kestro::config {
namespace {

class ConfigCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::quiet_sqlcipher_log();
    db::DbPoolOptions o;
    o.connection = testing::test_db_options(dir_ / "config.db");
    auto pool = db::DbPool::create(o);
    ASSERT_TRUE(pool);
    auto c = pool->acquire();
    ASSERT_TRUE(db::run_schema_migrations(**c));
    // Hands the connection back before the pool is moved into the managed state below.
    c->release();
    app_.state().manage(std::make_shared<db::DbPool>(std::move(*pool)));
    // The cast files the store under its interface type, the one the commands ask the managed
    // state for.
    app_.state().manage(std::static_pointer_cast<platform::CredentialStore>(store_));
    // Without this credential the vault counts as locked and a secret could not be sealed.
    ASSERT_TRUE(platform::write_credential(*store_, {"kestro-ai", "vault-key"}, std::string(64, '7')));
    ASSERT_TRUE(register_config_commands(app_.commands()));
  }

  // The rows the PIN commands write.
  void put_pin_rows() {
    // Goes straight to the row functions because config_set refuses these two keys.
    const auto pool = app_.state().get<db::DbPool>();
    ASSERT_TRUE(write_config_row(*pool, kMasterPinHashKey, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"));
    ASSERT_TRUE(write_config_row(*pool, kMasterPinLengthKey, "4"));
  }

  // Sends one command and blocks until its reply comes, which may be from another thread. The
  // promise is shared so that the reply callback can be copied.
  shell::Reply call(std::string name, const char* args) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    shell::deliver_command(app_, shell::Invocation{std::move(name), json::parse(args).value(),
                                                   [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    return future.get();
  }

  testing::TempDir dir_;
  Runtime runtime_;
  shell::AppHandle app_{runtime_};
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
};

TEST_F(ConfigCommandsTest, SetGetAndListThroughTheDispatcher) {
  auto set = call("config_set", R"({"key":"chat_api_key","value":"sk-test"})");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->dump(), "true");
  // A secret goes in; only its mask comes out.
  EXPECT_EQ(call("config_get", R"({"key":"chat_api_key"})")->dump(), R"("********")");
  // A key without a row is a successful null, not an error.
  EXPECT_EQ(call("config_get", R"({"key":"nothing"})")->dump(), "null");
  ASSERT_TRUE(call("config_set", R"({"key":"chat_model","value":"m"})"));
  EXPECT_EQ(call("config_get_all", "{}")->dump(), R"({"chat_api_key":"********","chat_model":"m"})");

  // The PIN's rows answer a coded refusal to a read and to a write alike,
  // and the listing leaves them out.
  put_pin_rows();
  for (const auto& [command, payload] : {std::pair{"config_set", R"({"key":"master_pin_hash","value":"x"})"},
                                         std::pair{"config_get", R"({"key":"master_pin_hash"})"},
                                         std::pair{"config_set", R"({"key":"master_pin_length","value":"4"})"},
                                         std::pair{"config_get", R"({"key":"master_pin_length"})"}}) {
    auto refused = call(command, payload);
    ASSERT_FALSE(refused) << command << " " << payload;
    // rfind with position 0 matches only at the start, so this tests the prefix.
    EXPECT_EQ(refused.error().message.rfind("PIN_PROTECTED: master_pin_", 0), 0u) << refused.error().message;
  }
  EXPECT_EQ(call("config_get_all", "{}")->dump(), R"({"chat_api_key":"********","chat_model":"m"})");

  // Taking the key away locks the vault while the sealed row stays in the database.
  platform::keychain_delete(*store_, "vault-key");
  auto locked = call("config_get", R"({"key":"chat_api_key"})");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, kVaultLockedOpen);
  // One unreadable secret turns to null and the listing still succeeds; the plain setting needs no
  // key.
  EXPECT_EQ(call("config_get_all", "{}")->dump(), R"({"chat_api_key":null,"chat_model":"m"})");
}

}  // namespace
}  // namespace kestro::config
