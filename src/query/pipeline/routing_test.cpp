#include "query/pipeline/routing.h"

#include <gtest/gtest.h>

#include "app_state/app_state.h"
#include "base/log.h"
#include "chat/chat_commands.h"
#include "config/config_store.h"
#include "core/vault-engine/index/vectors.h"
#include "db/sqlite.h"
#include "llm/model_manager/model_settings.h"
#include "platform/fake/memory_credential_store.h"
#include "query/orchestrator/orchestrator.h"
#include "tests/support/event_lines.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_ollama.h"
#include "tests/support/learning_events_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"
#include "tests/support/wait.h"

namespace kestro::query {
namespace {

using chat::ChatTurn;
using kestro::testing::EmbedMode;
using kestro::testing::eventually;
using kestro::testing::FakeHttpServer;
using kestro::testing::FakeOllama;
using kestro::testing::FakeResponse;
using kestro::testing::ScopedEnv;

// The routing of questions in process: a migrated database, a fake Ollama
// for the intent-memory vote, a fake llama-server for the rewrite, a sensor
// folder of the test's, and the log captured at debug level.
class RoutingTest : public ::testing::Test {
 protected:
  // The credential store is handed over as a pointer to its interface, while store_ keeps the
  // concrete type for the tests. The orchestrator reads its temperatures from sensors_, which
  // starts empty, so the heat of the machine running the tests plays no part until a test writes a
  // reading.
  RoutingTest() {
    app_.state().manage(pool_);
    app_.state().manage(std::static_pointer_cast<platform::CredentialStore>(store_));
    app_.set_headless_sink(events_);
    slot_->orchestrator = std::make_shared<QueryOrchestrator>(std::nullopt, nullptr, default_intent_rules(),
                                                              platform::ThermalSensors(sensors_.path()));
  }

  // With the default empty history no rewrite can run, so the text given is the text routed.
  RoutedQuestion route(std::string_view text, const std::vector<ChatTurn>& history = {}) {
    return route_question(app_, *slot_, pool_, history, text,
                          [this](std::string_view effective) { return intent_embedding(runtime_, effective); });
  }
  // Callers pass the number of questions routed so far, since each question records one event.
  std::vector<std::string> learning_events(std::size_t n) { return intent_event_kinds(*pool_, n); }
  // `created` is an SQLite date modifier applied to the current time, so "+0 seconds" means now.
  // Returns the row id that hits() takes, or -1 without a connection.
  std::int64_t add_example(const std::vector<float>& vector, const std::string& intent, double confidence = 1.0,
                           const std::string& created = "+0 seconds") {
    auto connection = pool_->acquire();
    EXPECT_TRUE(connection);
    if (!connection) return -1;
    const std::string bytes = vector::encode_embedding_blob(vector);
    const db::Blob blob(bytes.begin(), bytes.end());
    EXPECT_TRUE(
        (*connection)
            ->execute("INSERT INTO intent_memory (query_text, embedding, intent, source, confidence, created_at) "
                      "VALUES ('example', ?1, ?2, 'seed', ?3, datetime('now', ?4))",
                      blob, intent, confidence, created));
    return (*connection)->last_insert_rowid();
  }
  // Packs the count and whether a use time is set into one text: "0/0" is an untouched example,
  // "1/1" one hit with its time stored. An unreadable or missing row gives "?".
  std::string hits(std::int64_t id) {
    auto connection = pool_->acquire();
    auto rows =
        (*connection)
            ->query("SELECT hit_count || '/' || (last_used_at IS NOT NULL) AS h FROM intent_memory WHERE id = ?1", id);
    return rows && !rows->empty() ? rows->front().text("h").value_or("?") : "?";
  }
  std::string log() { return log_.sink().text(); }

  // The order of these members matters. Each fake server stands before the variable that publishes
  // its address, and the runtime before the handle built on it. Destruction runs backwards, so the
  // runtime is gone before the variables are restored and the servers stop.
  testing::TempDir dir_;
  std::shared_ptr<db::DbPool> pool_ = testing::migrated_test_pool(dir_ / "vault.db");
  testing::TempDir sensors_;
  FakeOllama ollama_;
  ScopedEnv ollama_host_{"OLLAMA_HOST", ollama_.host()};
  FakeHttpServer llama_;
  ScopedEnv llama_host_{"LLAMA_SERVER_HOST", llama_.url()};
  Runtime runtime_;
  shell::AppHandle app_{runtime_};
  std::shared_ptr<platform::MemoryCredentialStore> store_ = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<testing::EventLines> events_ = std::make_shared<testing::EventLines>();
  std::shared_ptr<app_state::OrchestratorSlot> slot_ = std::make_shared<app_state::OrchestratorSlot>();
  // Last, so it is the first member to be destroyed.
  log::CaptureScope log_{log::Level::kDebug};
};

TEST_F(RoutingTest, AFollowUpIsRewrittenAndTheRewriteIsRouted) {
  // The reply comes wrapped in quotation marks, and the expected effective query has none: the
  // rewrite must strip them.
  llama_.route(
      "POST", "/v1/chat/completions",
      FakeResponse::json(R"({"choices":[{"message":{"content":"\"What is the weather in London today?\""}}]})"));
  const std::vector<ChatTurn> weather = {{"user", "what is the weather in Paris today?"},
                                         {"assistant", "Sunny, 24°C."}};
  const RoutedQuestion routed = route("and London?", weather);
  EXPECT_TRUE(routed.follow_up);
  EXPECT_TRUE(routed.rewritten);
  EXPECT_EQ(routed.effective_query, "What is the weather in London today?");
  // The rules claim the rewrite ("what is", "weather"); the bare follow-up
  // would have gone to intent memory.
  EXPECT_EQ(routed.intent, QueryIntent::kSearch);
  EXPECT_EQ(routed.classifier, "rules");
  // A rule match on the rewrite must keep the vector source from being asked.
  EXPECT_EQ(ollama_.embed_requests(), 0u);
  EXPECT_EQ(learning_events(1), std::vector<std::string>{"intent_sync"});
  EXPECT_EQ(routed.route_model, "llama3.1:8b");
  // "and London?" is 11 bytes long and the rewrite 36.
  EXPECT_NE(log().find("[contextualize] 11 → 36"), std::string::npos) << log();
  EXPECT_EQ(log().find("London"), std::string::npos) << log();
  EXPECT_EQ(log().find("and London"), std::string::npos) << log();
}

TEST_F(RoutingTest, TheRewriteSeesTheLastFourOfTheSixStoredTurns) {
  // The é is the 200th character but takes two bytes in UTF-8, so it covers bytes 200 and 201. The
  // prompt expected below still ends this turn with a whole é, which a cut at 200 bytes would have
  // split.
  const std::string wide = std::string(199, 'w') + "é" + std::string(300, 'z');  // 500 characters
  // Session "s" gets seven turns in all, one more than is read back, and the row of "other" must
  // not appear. Two rows share the time 10:00:05, so the time alone cannot order them.
  ASSERT_TRUE(
      pool_->execute_batch("INSERT INTO chat_messages (session_id, role, content, created_at) VALUES "
                           "('s', 'user', 'first', '2026-01-01 10:00:00'), "
                           "('s', 'assistant', 'second', '2026-01-01 10:00:01'), "
                           "('s', 'user', 'third', '2026-01-01 10:00:02'), "
                           "('other', 'user', 'elsewhere', '2026-01-01 10:00:03'), "
                           "('s', 'system', 'fifth', '2026-01-01 10:00:05'), "
                           "('s', 'assistant', 'sixth', '2026-01-01 10:00:05'), "
                           "('s', 'user', 'seventh', '2026-01-01 10:00:06')"));
  // The fourth of the session, written last but dated between the third and
  // the fifth.
  auto connection = pool_->acquire();
  ASSERT_TRUE(connection);
  ASSERT_TRUE((*connection)
                  ->execute("INSERT INTO chat_messages (session_id, role, content, created_at) "
                            "VALUES ('s', 'user', ?1, '2026-01-01 10:00:04')",
                            wide));
  // The oldest turn, "first", drops out, and the late insert takes its place by date and not by
  // row id.
  const std::vector<ChatTurn> history = chat::read_recent_turns(*pool_, "s");
  EXPECT_EQ(history, (std::vector<ChatTurn>{{"assistant", "second"},
                                            {"user", "third"},
                                            {"user", wide},
                                            {"system", "fifth"},
                                            {"assistant", "sixth"},
                                            {"user", "seventh"}}));
  EXPECT_TRUE(chat::read_recent_turns(*pool_, "new").empty());

  llama_.route("POST", "/v1/chat/completions",
               FakeResponse::json(R"({"choices":[{"message":{"content":"What about the fifth?"}}]})"));
  // The text must read as a follow-up and have a Search verdict, or no request would reach the
  // server.
  EXPECT_EQ(route("and that one?", history).effective_query, "What about the fifth?");
  const auto requests = llama_.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body);
  // Of the six turns only the last four remain, from the wide one on, and that one is cut to 200
  // characters. The system turn "fifth" is labelled "User", as only the assistant has a label of
  // its own here.
  EXPECT_EQ(std::string((*body)["messages"][1]["content"].as_str().value_or("")),
            "Conversation:\nUser: " + std::string(199, 'w') +
                "é\nUser: fifth\nAssistant: sixth\nUser: seventh\nFollow-up: and that one?\nStandalone question:");
}

TEST_F(RoutingTest, ChatGroundTruthAndNewSessionsAreNeverRewritten) {
  llama_.route("POST", "/v1/chat/completions", FakeResponse::json(R"({"choices":[]})"));
  const std::vector<ChatTurn> history = {{"user", "tell me about the budget"}, {"assistant", "It grew."}};
  struct Case {
    std::string_view text;
    std::vector<ChatTurn> history;
    QueryIntent intent;
    std::string_view route_model;
  };
  // Each case lacks one condition of the rewrite. The first two have a history but an intent other
  // than Search; the third is a Search question with no history.
  const Case cases[] = {
      {"summarise this", history, QueryIntent::kChat, "llama3.1:8b"},
      {"what can you do", history, QueryIntent::kGroundTruth, "GROUND_TRUTH_INJECTION"},
      {"and that?", {}, QueryIntent::kSearch, "llama3.1:8b"},
  };
  for (const auto& c : cases) {
    const RoutedQuestion routed = route(c.text, c.history);
    EXPECT_FALSE(routed.rewritten) << c.text;
    EXPECT_EQ(routed.effective_query, c.text);
    EXPECT_EQ(routed.intent, c.intent) << c.text;
    EXPECT_EQ(routed.route_model, c.route_model) << c.text;
  }
  // The server has a route ready, so a request sent by mistake would be listed here.
  EXPECT_TRUE(llama_.requests().empty());
  EXPECT_EQ(log().find("[contextualize]"), std::string::npos);
  // A ground-truth question is answered under its route id.
  EXPECT_EQ(route("what can you do").answering_model, "GROUND_TRUTH_INJECTION");
}

TEST_F(RoutingTest, IntentMemoryVotesWhenNoRuleClaimsTheQuestion) {
  const std::string question = "the quarterly figures for Bremen";
  // The question gets a fixed vector and the examples are built at a chosen similarity to it, so
  // the numbers in the cases are the scores the vote sees.
  ollama_.place_embedding(question, FakeOllama::axis_vector());
  struct Example {
    float similarity;
    std::string intent;
  };
  struct Case {
    std::string name;
    std::vector<Example> examples;
    QueryIntent intent;
    std::string_view classifier;
  };
  // A decision needs a nearest example that is close enough and more than one vote. In the first
  // case 0.90 passes, and Search wins by two to one although the nearest says Chat. A single 0.99
  // is too few votes, and three agreeing examples fail because the best is only 0.84. In the last
  // case "chat" and "Action" make two Search votes against one Chat.
  const std::vector<Case> cases = {
      {"two Search votes outweigh the nearest Chat",
       {{0.50f, "Search"}, {0.90f, "Chat"}, {0.60f, "Search"}},
       QueryIntent::kSearch,
       "knn"},
      {"two near Chat examples", {{0.86f, "Chat"}, {0.20f, "Search"}, {0.86f, "Chat"}}, QueryIntent::kChat, "knn"},
      {"one example is one vote", {{0.99f, "Chat"}}, QueryIntent::kSearch, "default"},
      {"the nearest below 0.85", {{0.84f, "Chat"}, {0.83f, "Chat"}, {0.82f, "Chat"}}, QueryIntent::kSearch, "default"},
      // Only exactly "Chat" votes Chat.
      {"other intent texts vote Search",
       {{0.95f, "chat"}, {0.94f, "Action"}, {0.93f, "Chat"}},
       QueryIntent::kSearch,
       "knn"},
  };
  std::size_t events = 0;
  for (const auto& c : cases) {
    // Clears the examples of the case before, which would otherwise vote too.
    ASSERT_TRUE(pool_->execute_batch("DELETE FROM intent_memory"));
    for (const auto& e : c.examples) add_example(FakeOllama::vector_at_similarity(e.similarity), e.intent);
    const RoutedQuestion routed = route(question);
    EXPECT_EQ(routed.intent, c.intent) << c.name;
    EXPECT_EQ(routed.classifier, c.classifier) << c.name;
    EXPECT_EQ(routed.effective_query, question);
    // The events are not cleared between cases, so the count grows by one each time and the last
    // entry belongs to this case.
    EXPECT_EQ(learning_events(++events).back(), c.classifier == "knn" ? "intent_knn" : "intent_default") << c.name;
  }
  // One embedding request per question: a repeated text is embedded again, as this vector source
  // keeps nothing.
  EXPECT_EQ(ollama_.embed_inputs(), std::vector<std::string>(cases.size(), question));
  // The score is that of the nearest example, even though it voted Chat and the decision was
  // Search.
  EXPECT_NE(log().find("[intent/knn] hit score=0.900 → Search"), std::string::npos) << log();
  EXPECT_NE(log().find("[intent/knn] hit score=0.860 → Chat"), std::string::npos) << log();
  EXPECT_EQ(log().find("Bremen"), std::string::npos);
}

TEST_F(RoutingTest, ADecisionCountsAHitOnTheNearestExample) {
  const std::string question = "the quarterly figures for Bremen";
  ollama_.place_embedding(question, FakeOllama::axis_vector());
  // Search wins here by two to one, yet the hit goes to this Chat example: nearness decides who is
  // counted, not the winning side.
  const auto near = add_example(FakeOllama::vector_at_similarity(0.90f), "Chat");
  const auto second = add_example(FakeOllama::vector_at_similarity(0.60f), "Search");
  const auto third = add_example(FakeOllama::vector_at_similarity(0.50f), "Search");
  // Below the vote's confidence floor: it neither votes nor is counted.
  const auto faint = add_example(FakeOllama::axis_vector(), "Chat", 0.29);
  EXPECT_EQ(route(question).classifier, "knn");
  // The count is written by a posted task that may still be running when route() returns.
  EXPECT_TRUE(eventually([&] { return hits(near) == "1/1"; })) << hits(near);
  EXPECT_EQ(hits(second), "0/0");
  EXPECT_EQ(hits(third), "0/0");
  EXPECT_EQ(hits(faint), "0/0");

  // Of two equally near examples the later row takes the hit.
  const auto twin = add_example(FakeOllama::vector_at_similarity(0.90f), "Chat");
  EXPECT_EQ(route(question).classifier, "knn");
  EXPECT_TRUE(eventually([&] { return hits(twin) == "1/1"; })) << hits(twin);
  // Still one hit from the first question; the second went to the twin alone.
  EXPECT_EQ(hits(near), "1/1");
}

TEST_F(RoutingTest, WithoutAUsableVoteTheDefaultDecidesSilently) {
  const std::string question = "the quarterly figures for Bremen";
  // With a comparable vector these two would decide Chat, both being above 0.85. A default result
  // below therefore comes from the question's vector and not from weak examples.
  const auto example = add_example(FakeOllama::vector_at_similarity(0.99f), "Chat");
  add_example(FakeOllama::vector_at_similarity(0.98f), "Chat");
  // Vectors of another length than the question's: similarity 0.
  ollama_.place_embedding(question, std::vector<float>(384, 1.0f));
  EXPECT_EQ(route(question).classifier, "default");
  // A stopped Ollama.
  ollama_.set_embed_mode(EmbedMode::kDown);
  EXPECT_EQ(route(question).classifier, "default");
  EXPECT_EQ(learning_events(2), (std::vector<std::string>{"intent_default", "intent_default"}));
  EXPECT_EQ(hits(example), "0/0");
  // The log line is written only after a decision, so both failures leave none.
  EXPECT_EQ(log().find("[intent/knn]"), std::string::npos);
}

TEST_F(RoutingTest, TheAnsweringModelFollowsTheProviderAndTheHeat) {
  ASSERT_TRUE(platform::write_credential(*store_, {"kestro-ai", "vault-key"}, std::string(64, '7')));
  ASSERT_TRUE(config::write_config_value(*pool_, *store_, llm::kActiveChatModelKey, "tiny:1b"));
  // No provider is stored yet, which counts as "ollama", so the active local model answers.
  EXPECT_EQ(route("hello").answering_model, "tiny:1b");
  ASSERT_TRUE(config::write_config_value(*pool_, *store_, "chat_provider", "claude"));
  // With a cloud provider the route model answers, and the stored "tiny:1b" is passed over.
  EXPECT_EQ(route("hello").answering_model, "llama3.1:8b");
  // The file holds thousandths of a degree: 80500 is 80.5 °C, just above the limit of 80.
  testing::write_file(sensors_ / "class/thermal/thermal_zone0/temp", "80500\n");
  // route() does not call check_thermal, so the heat reaches the route choice through the
  // orchestrator's own sensors.
  RoutedQuestion hot = route("hello");
  EXPECT_EQ(hot.route_model, "qwen2.5:3b");
  EXPECT_EQ(hot.answering_model, "qwen2.5:3b");
  // A provider that cannot be read counts as the local runtime.
  ASSERT_TRUE(pool_->execute_batch("UPDATE config SET value = X'636C61756465' WHERE key = 'chat_provider'"));
  // The sensor still reads hot, but heat changes only the route model; a local provider answers
  // with the configured model.
  EXPECT_EQ(route("hello").answering_model, "tiny:1b");
  EXPECT_EQ(learning_events(4), std::vector<std::string>(4, "intent_sync"));
}

TEST_F(RoutingTest, AHotMachineSendsTheLockoutAndGoesOn) {
  // Exactly 80.0 °C still counts as cool, as the limit has to be exceeded.
  testing::write_file(sensors_ / "class/thermal/thermal_zone0/temp", "80000\n");
  EXPECT_TRUE(check_thermal(app_, *slot_));
  EXPECT_TRUE(events_->lines().empty());
  // A sensor of the other kind crosses the limit while the first still reads 80.0, so one hot
  // sensor is enough.
  testing::write_file(sensors_ / "class/hwmon/hwmon2/temp4_input", "80500\n");
  EXPECT_FALSE(check_thermal(app_, *slot_));
  // The stored flag has the same sense as the returned value: false means hot.
  EXPECT_FALSE(slot_->orchestrator->thermal_flag());
  // One event for two checks, and it carries the limit of 80.0, not the measured 80.5.
  EXPECT_EQ(events_->lines(), std::vector<std::string>{R"(thermal-lockout {"max_temp":80.0,"mode":"Eco"})"});
}

}  // namespace
}  // namespace kestro::query
