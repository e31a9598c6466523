#include "llm/model_manager/model_settings.h"

#include <gtest/gtest.h>

#include <future>

#include "base/runtime.h"
#include "config/config_store.h"
#include "db/migrations.h"
#include "gpu/gpu.h"
#include "platform/fake/memory_credential_store.h"
#include "tests/support/test_db.h"

namespace kestro::llm {
namespace {

TEST(ActiveModel, ReplyFollowsTheStoredChoiceOrTheMemoryDefault) {
  EXPECT_EQ(active_model_reply(std::nullopt, 12287).dump(),
            R"({"active":"gemma4:e2b","override":null,"tier_default":"gemma4:e2b"})");
  EXPECT_EQ(active_model_reply(std::nullopt, 12288).dump(),
            R"({"active":"gemma4:e4b","override":null,"tier_default":"gemma4:e4b"})");
  // A stored large model is served on any machine, blank and all.
  EXPECT_EQ(active_model_reply(" gemma4:26b", 16384).dump(),
            R"({"active":" gemma4:26b","override":" gemma4:26b","tier_default":"gemma4:e4b"})");
}

TEST(ActiveModel, OffersOnlyAboveTheMemoryThreshold) {
  EXPECT_EQ(offered_models_reply(31743).dump(), "[]");
  EXPECT_EQ(offered_models_reply(31744).dump(),
            R"([{"name":"gemma4:26b","label":"Gemma 4 26B","download_bytes":18731027162,"peak_ram_gb":21.2}])");
}

TEST(ContextWindow, EffectiveSizeTable) {
  struct Case {
    std::optional<std::string> setting;
    std::uint64_t ram;
    std::uint32_t size;
  };
  const Case cases[] = {
      {std::nullopt, 16384, 16384}, {std::nullopt, 12287, 8192}, {std::nullopt, 12288, 16384},
      {"65536", 16384, 16384},      {"32768 ", 8000, 32768},     {"+016384", 8000, 16384},
      {"\u00a032768\u2003", 8000, 32768},
      {"", 8000, 8192},             {"   ", 8000, 8192},         {"+", 8000, 8192},
      {"-8192", 16384, 16384},      {"99999999999", 8000, 8192}, {"8192x", 16384, 16384},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_context_size(c.setting, c.ram), c.size) << c.setting.value_or("<none>") << " " << c.ram;
  }
  EXPECT_EQ(parse_context_size("4294967295"), 4294967295u);
  EXPECT_FALSE(parse_context_size("4294967296"));
}

class ModelSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::quiet_sqlcipher_log();
    db::DbPoolOptions o;
    o.connection = testing::test_db_options(dir_ / "settings.db");
    auto pool = db::DbPool::create(o);
    ASSERT_TRUE(pool);
    auto c = pool->acquire();
    ASSERT_TRUE(db::run_schema_migrations(**c));
    c->release();
    pool_ = std::make_shared<db::DbPool>(std::move(*pool));
    ASSERT_TRUE(register_model_setting_commands(app_.commands()));
  }

  void register_state() {
    app_.state().manage(pool_);
    app_.state().manage(std::static_pointer_cast<platform::CredentialStore>(store_));
  }

  shell::Reply call(std::string name) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    shell::deliver_command(app_, shell::Invocation{std::move(name), json::Value(json::Object{}),
                                               [promise](shell::Reply r) { promise->set_value(std::move(r)); }});
    return future.get();
  }

  testing::TempDir dir_;
  Runtime runtime_;
  shell::AppHandle app_{runtime_};
  std::shared_ptr<db::DbPool> pool_;
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
};

TEST_F(ModelSettingsTest, DefaultsBeforeThePoolIsRegistered) {
  EXPECT_FALSE(read_ctx_size_config(app_));
  EXPECT_EQ(resolve_active_chat_model(app_), endpoints::default_chat_model(std::nullopt, gpu::cached_total_ram_mb()));
  auto reply = call("get_active_model");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message,
            "state not managed for field `pool` on command `get_active_model`. You must call `.manage()` before "
            "using this command");
}

TEST_F(ModelSettingsTest, StoredValuesAreReadBackVerbatim) {
  register_state();
  const std::string fallback = endpoints::default_chat_model(std::nullopt, gpu::cached_total_ram_mb());
  EXPECT_EQ(resolve_active_chat_model(app_), fallback);
  EXPECT_EQ(load_active_chat_model(*pool_, *store_), fallback);

  ASSERT_TRUE(config::write_config_value(*pool_, *store_, kActiveChatModelKey, "llama3.1:8b "));
  ASSERT_TRUE(config::write_config_value(*pool_, *store_, kContextSizeKey, "32768"));
  EXPECT_EQ(resolve_active_chat_model(app_), "llama3.1:8b ");
  EXPECT_EQ(read_ctx_size_config(app_), "32768");
  EXPECT_EQ(effective_context_size(read_ctx_size_config(app_), 4096), 32768u);

  auto reply = call("get_active_model");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ((*reply)["active"], json::Value("llama3.1:8b "));
  EXPECT_EQ((*reply)["override"], json::Value("llama3.1:8b "));
  EXPECT_EQ((*reply)["tier_default"], json::Value(fallback));
}

}  // namespace
}  // namespace kestro::llm
