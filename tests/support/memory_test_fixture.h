// Shared by the tests of the session memory (summaries, facts, the memory
// job, the episodic search): a migrated test vault with sqlite-vec and the
// summary vector table, the fixture sentence model, a scripted llama-server
// on loopback (LLAMA_SERVER_URL points at it), a runtime on a manual clock
// and an application handle that holds the embedder. Test programs that
// include it define KESTRO_VAULT_ENGINE_FIXTURES.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/record.h"
#include "base/runtime.h"
#include "core/vault-engine/index/vectors.h"
#include "core/vault-engine/onnx_embed.h"
#include "db/embedding_size.h"
#include "shell/app_handle.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/index_test_db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_db.h"

namespace kestro::testing {

inline const std::filesystem::path kMemoryFixtureModelDir =
    std::filesystem::path(KESTRO_VAULT_ENGINE_FIXTURES) / "model";

// A non-streamed chat-completion reply whose message content is `content`.
inline FakeResponse completion_reply(std::string_view content) {
  json::Value message;
  message.member("content") = content;
  json::Value choice;
  choice.member("message") = std::move(message);
  json::Value body;
  body.member("choices") = json::Array{std::move(choice)};
  return FakeResponse::json(body.dump());
}

class SessionMemoryTest : public ::testing::Test {
 protected:
  SessionMemoryTest() {
    auto c = db_.connection();
    const std::string vector_table =
        "CREATE VIRTUAL TABLE IF NOT EXISTS vec_summary_embeddings USING vec0("
        "summary_id INTEGER PRIMARY KEY, embedding FLOAT[" +
        std::to_string(db::kEmbeddingDim) + "])";
    EXPECT_TRUE(c->execute_batch(vector_table));
    onnx_embed::EmbeddingModelOptions options;
    options.has_avx2 = [this] { return avx2_.load(); };
    model_ = std::make_shared<onnx_embed::EmbeddingModel>(runtime_, std::move(options));
    app_.state().manage(model_);
  }

  const db::DbPool& pool() const { return db_.pool(); }

  // `n` messages of `session`, user and assistant by turns, contents
  // "<session> message <i>"; each question and its answer share one
  // created_at second (later pairs a second later).
  void add_messages(const std::string& session, int n, int first = 1) {
    auto c = db_.connection();
    for (int i = first; i < first + n; ++i) {
      const int pair = (i - 1) / 2;
      EXPECT_TRUE(
          c->execute("INSERT INTO chat_messages (session_id, role, content, created_at) VALUES "
                     "(?1, ?2, ?3, datetime('2026-01-01 10:00:00', ?4))",
                     session, i % 2 == 1 ? "user" : "assistant", session + " message " + std::to_string(i),
                     "+" + std::to_string(pair) + " seconds"));
    }
  }
  void add_message(const std::string& session, const std::string& role, const std::string& content) {
    auto c = db_.connection();
    EXPECT_TRUE(
        c->execute("INSERT INTO chat_messages (session_id, role, content, created_at) VALUES "
                   "(?1, ?2, ?3, '2026-01-01 11:00:00')",
                   session, role, content));
  }
  std::vector<std::string> column(const std::string& sql) const { return column_texts(db_.pool(), sql); }
  std::vector<float> embed(const std::string& text) {
    auto e = model_->run_onnx_embedding(kMemoryFixtureModelDir, text);
    EXPECT_TRUE(e) << e.error().message;
    return e.value_or(std::vector<float>{});
  }
  // A unit vector at Euclidean distance `d` from the unit vector `q`, turned
  // towards the basis direction `axis`.
  static std::vector<float> at_distance(const std::vector<float>& q, double d, std::size_t axis) {
    std::vector<double> u(q.size(), 0.0);
    u[axis] = 1.0;
    double dot = 0;
    for (std::size_t i = 0; i < q.size(); ++i) dot += u[i] * q[i];
    double norm = 0;
    for (std::size_t i = 0; i < q.size(); ++i) {
      u[i] -= dot * q[i];
      norm += u[i] * u[i];
    }
    norm = std::sqrt(norm);
    const double a = 1.0 - d * d / 2.0;
    const double b = std::sqrt(1.0 - a * a);
    std::vector<float> v(q.size());
    for (std::size_t i = 0; i < q.size(); ++i) v[i] = static_cast<float>(a * q[i] + b * u[i] / norm);
    return v;
  }
  std::int64_t add_summary(const std::string& session, const std::string& summary,
                           const std::optional<std::vector<float>>& vector) {
    auto c = db_.connection();
    EXPECT_TRUE(
        c->execute("INSERT INTO chat_summaries (session_id, summary, turn_count, model_used) "
                   "VALUES (?1, ?2, 10, 'ollama')",
                   session, summary));
    const std::int64_t id = c->last_insert_rowid();
    if (vector) {
      const std::string bytes = vector::encode_embedding_blob(*vector);
      EXPECT_TRUE(c->execute("INSERT INTO vec_summary_embeddings (summary_id, embedding) VALUES (?1, ?2)", id,
                             db::Blob(bytes.begin(), bytes.end())));
    }
    return id;
  }

  ScopedEnv model_dir_{"KESTRO_MODEL_DIR", kMemoryFixtureModelDir.string()};
  FakeHttpServer llama_;
  ScopedEnv llama_url_{"LLAMA_SERVER_URL", llama_.url()};
  IndexDb db_;
  ManualClock clock_;
  Runtime runtime_{RuntimeOptions{0, 16, &clock_}};
  shell::AppHandle app_{runtime_};
  std::atomic<bool> avx2_{true};
  std::shared_ptr<onnx_embed::EmbeddingModel> model_;
};

}  // namespace kestro::testing
