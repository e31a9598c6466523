#include "llm/model_manager/model_settings.h"

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>
#include "base/log.h"
#include "base/runtime.h"
#include "config/config_store.h"
#include "config/config_table.h"
#include "db/migrations.h"
#include "gpu/gpu.h"
#include "llm/model_manager/context_window_choices.h"
#include "llm/model_manager/llama_server.h"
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
      {std::nullopt, 16384, 16384},
      {std::nullopt, 12287, 8192},
      {std::nullopt, 12288, 16384},
      {"65536", 16384, 16384},
      {"32768 ", 8000, 32768},
      {"+016384", 8000, 16384},
      {"\u00a032768\u2003", 8000, 32768},
      {"", 8000, 8192},
      {"   ", 8000, 8192},
      {"+", 8000, 8192},
      {"-8192", 16384, 16384},
      {"99999999999", 8000, 8192},
      {"8192x", 16384, 16384},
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
    pool_ = testing::migrated_test_pool(dir_ / "settings.db");
    ASSERT_TRUE(pool_);
    ASSERT_TRUE(register_model_setting_commands(app_.commands()));
  }

  void register_state() {
    app_.state().manage(pool_);
    app_.state().manage(std::static_pointer_cast<platform::CredentialStore>(store_));
  }

  shell::Reply call(std::string name, json::Value args = json::Object{}) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    shell::deliver_command(app_, shell::Invocation{std::move(name), std::move(args),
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

json::Value arg(std::string_view key, std::string_view value) {
  json::Value args;
  args.member(key) = value;
  return args;
}

std::optional<std::string> stored(const db::DbPool& pool, std::string_view key) {
  auto row = config::read_config_row(pool, key);
  EXPECT_TRUE(row);
  return row ? *row : std::nullopt;
}

// This app may not start companions (as a one-command invoke): the set
// commands store and answer, and no start ever takes the serving state.
TEST_F(ModelSettingsTest, SetContextWindowStoresTheSizeInPlainDecimal) {
  register_state();
  log::CaptureScope log;
  struct Case {
    std::string value;
    std::string reply;  // the answer, or the error text
    std::optional<std::string> stored;
  };
  const std::uint32_t memory_default = memory_default_context_size(gpu::total_ram_mb());
  const Case cases[] = {
      {"+016384", "16384", "16384"},
      {"32768 ", "32768", "32768"},
      {"4096", "ERR Window size 4096 is not offered.", "32768"},
      {"AUTO", "ERR Not a window size: AUTO", "32768"},
      {"-8192", "ERR Not a window size: -8192", "32768"},
      {"99999999999", "ERR Not a window size: 99999999999", "32768"},
      {"  ", "ERR Not a window size: ", "32768"},
      {"large", "ERR Not a window size: large", "32768"},
      {" auto", std::to_string(memory_default), std::nullopt},
      {"+8192", "8192", "8192"},
  };
  for (const auto& c : cases) {
    auto reply = call("set_context_window", arg("value", c.value));
    EXPECT_EQ(reply ? reply->dump() : "ERR " + reply.error().message, c.reply) << c.value;
    EXPECT_EQ(stored(*pool_, kContextSizeKey), c.stored) << c.value;
  }
  const std::string text = log.sink().text();
  EXPECT_NE(text.find("[settings] context window set to +016384 (llama-server ctx 16384)"), std::string::npos);
  EXPECT_NE(
      text.find("[settings] context window set to auto (llama-server ctx " + std::to_string(memory_default) + ")"),
      std::string::npos);
  EXPECT_NE(text.find("[settings] context window set to +8192 (llama-server ctx 8192)"), std::string::npos);
  EXPECT_EQ(text.find("set to 4096"), std::string::npos) << "a refused value is not logged";
  EXPECT_EQ(text.find("Preparing llama-server"), std::string::npos);
  EXPECT_EQ(app_.state().get<LlamaServingState>(), nullptr) << "no start ran";
}

TEST_F(ModelSettingsTest, SetActiveModelStoresAsReceivedAndEmptyDeletes) {
  register_state();
  for (const std::string model : {" gemma4:e4b", "gemma4:26b", "nomic-embed-text"}) {
    auto reply = call("set_active_model", arg("model", model));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_TRUE(reply->is_null());
    EXPECT_EQ(stored(*pool_, kActiveChatModelKey), model);
    EXPECT_EQ(resolve_active_chat_model(app_), model);
  }
  ASSERT_TRUE(call("set_active_model", arg("model", "")));
  EXPECT_EQ(stored(*pool_, kActiveChatModelKey), std::nullopt);
  EXPECT_EQ(resolve_active_chat_model(app_), endpoints::default_chat_model(std::nullopt, gpu::cached_total_ram_mb()));
  EXPECT_EQ(app_.state().get<LlamaServingState>(), nullptr) << "no start ran";
}

TEST_F(ModelSettingsTest, GetContextWindowShowsChoicesWithTheModelsCacheEstimate) {
  register_state();
  ASSERT_TRUE(call("set_active_model", arg("model", "llama3.1:8b")));
  auto reply = call("get_context_window");
  ASSERT_TRUE(reply) << reply.error().message;
  const std::uint64_t ram = (*reply)["ram_mb"].as_u64().value_or(0);
  EXPECT_GT(ram, 0u);
  const std::uint32_t auto_value = memory_default_context_size(ram);
  EXPECT_EQ(reply->dump(), fmt::format(R"({{"auto_value":{0},"choices":[{{"kv_mb":1024,"size":8192}},)"
                                       R"({{"kv_mb":2048,"size":16384}},{{"kv_mb":4096,"size":32768}}],)"
                                       R"("effective":{0},"model":"llama3.1:8b","ram_mb":{1},"running":null,)"
                                       R"("setting":"auto"}})",
                                       auto_value, ram));
  EXPECT_EQ(app_.state().get<LlamaServingState>(), nullptr) << "the reader does not make the serving state";

  ASSERT_TRUE(call("set_active_model", arg("model", "gemma4:e4b")));
  ASSERT_TRUE(call("set_context_window", arg("value", "32768")));
  reply = call("get_context_window");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["choices"].dump(),
            R"([{"kv_mb":null,"size":8192},{"kv_mb":null,"size":16384},{"kv_mb":null,"size":32768}])");
  EXPECT_EQ((*reply)["setting"], json::Value("32768"));
  EXPECT_EQ((*reply)["effective"], json::Value(32768));

  EXPECT_EQ(kv_bytes_per_token("qwen2.5:3b"), 36864u);
  EXPECT_EQ(kv_bytes_per_token("Llama3.1:8b"), std::nullopt);
  EXPECT_EQ(collect_context_window_choices(kOfferedContextSizes, kv_bytes_per_token("qwen2.5:3b")).size(), 3u);
  EXPECT_EQ(json::Value(collect_context_window_choices(kOfferedContextSizes, 36864)).dump(),
            R"([{"kv_mb":288,"size":8192},{"kv_mb":576,"size":16384},{"kv_mb":1152,"size":32768}])");
}

}  // namespace
}  // namespace kestro::llm
