/*
 * Runs embedding tasks against two fake HTTP servers, whose addresses reach the code under test
 * through environment variables. The fake vectors come from each text's hash, so a test can
 * compute what should have been stored. A test adds documents, makes a task, runs it, then reads
 * back vectors, counts or request sizes. The last-input reading is shared with the application's
 * state under mu_, so a test may change it while a task runs.
 */
#include "tests/support/embed_test_world.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "core/vault-engine/index/vectors.h"
#include "core/vault-engine/onnx_embed.h"
#include "db/sqlite.h"
#include "vault/embed_now.h"

namespace kestro::agent::testing {
namespace {

std::string fake_vector_json(std::string_view text, std::size_t dim) {
  std::string out = "[";
  for (std::size_t j = 0; j < dim; ++j) out += fmt::format("{}{}", j ? "," : "", fake_value(text, j));
  return out + "]";
}

}  // namespace

// The hash gives a base from 0 to 0.999 and each component adds 0.0013: a remainder of 500 at j =
// 10 gives 0.5 + 0.013 - 0.25 = 0.263. std::hash is only stable within one process, so compute
// expected values rather than writing them down.
double fake_value(std::string_view text, std::size_t j) {
  const double base = static_cast<double>(std::hash<std::string_view>{}(text) % 1000) / 1000.0;
  return base + static_cast<double>(j) * 0.0013 - 0.25;
}

std::vector<std::string> input_texts(const RecordedRequest& request) {
  std::vector<std::string> out;
  auto body = json::parse(request.body);
  if (!body) return out;
  const json::Value* input = body->find("input");
  if (input == nullptr || input->if_array() == nullptr) return out;
  // An entry that is not a string becomes an empty text, so count and positions still match the
  // request.
  for (const auto& text : *input->if_array()) out.push_back(text.if_string() != nullptr ? *text.if_string() : "");
  return out;
}

std::size_t input_count(const RecordedRequest& request) { return input_texts(request).size(); }

FakeResponse ollama_vectors(const std::vector<std::string>& texts, std::size_t dim) {
  std::string out = R"({"model":"all-minilm:v2","embeddings":[)";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + fake_vector_json(texts[i], dim);
  return FakeResponse::json(out + "]}");
}

FakeResponse ollama_reply(const RecordedRequest& request, std::size_t dim) {
  return ollama_vectors(input_texts(request), dim);
}

// Needs a JSON body whose input is a single string, where ollama_reply reads an array.
FakeResponse llama_reply(const RecordedRequest& request, std::size_t dim) {
  auto body = json::parse(request.body);
  return FakeResponse::json(R"({"object":"list","data":[{"index":0,"embedding":)" +
                            fake_vector_json(*body->find("input")->if_string(), dim) + "}]}");
}

EmbedWorld::EmbedWorld(bool avx2)
    : ollama_env_("OLLAMA_HOST", ollama.url()), llama_env_("LLAMA_SERVER_HOST", llama.url()) {
  app.set_headless_sink(events);
  app.state().manage(std::make_shared<platform::LastInputReader>(platform::LastInputReader{[this] {
    std::lock_guard lock(mu_);
    return input_;
  }}));
  onnx_embed::EmbeddingModelOptions options;
  // The processor check is replaced, so a test picks either branch on any machine.
  options.has_avx2 = [avx2] { return avx2; };
  app.state().manage(std::make_shared<onnx_embed::EmbeddingModel>(runtime, std::move(options)));
  set_idle_ms(600000);
}

EmbedWorld::~EmbedWorld() = default;

void EmbedWorld::set_idle_ms(std::optional<std::uint32_t> idle_ms) {
  std::lock_guard lock(mu_);
  input_.reset();
  // The subtraction is 32-bit unsigned and may wrap: 600000 gives 4294372296, and 5000 minus that
  // in the same width is 600000 again. Without a value the reader reports no input.
  if (idle_ms) input_ = platform::LastInput{.now_tick = 5000, .last_input_tick = 5000 - *idle_ms};
}

void EmbedWorld::set_last_input(std::optional<platform::LastInput> input) {
  std::lock_guard lock(mu_);
  input_ = input;
}

void EmbedWorld::set_embed_now(bool on) { vault::embed_now_flag(app).store(on); }

std::vector<std::int64_t> EmbedWorld::add_document(std::int64_t id, std::size_t n, bool deleted,
                                                   std::string_view prefix) {
  auto c = db.connection();
  // One transaction: a test may add thousands of chunks.
  auto transaction = db::Transaction::begin(c.get(), db::Transaction::Mode::kImmediate);
  EXPECT_TRUE(transaction);
  EXPECT_TRUE(c->execute("INSERT INTO documents (id, source_path, filename, is_deleted) VALUES (?1, ?2, ?2, ?3)", id,
                         "/vault/doc" + std::to_string(id), deleted));
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(c->execute("INSERT INTO document_chunks (doc_id, content) VALUES (?1, ?2)", id,
                           std::string(prefix) + " " + std::to_string(i)));
    ids.push_back(c->last_insert_rowid());
  }
  // The first test keeps commit() from being called on a transaction that failed to begin, since
  // EXPECT_TRUE does not stop the function.
  EXPECT_TRUE(transaction && transaction->commit());
  return ids;
}

TaskRun EmbedWorld::task(std::optional<std::string> payload, std::string type) {
  TaskRun run{.id = "task-" + std::to_string(++tasks_),
              .task_type = std::move(type),
              .payload = std::move(payload),
              .max_steps = 10};
  // The row carries the same id as the returned TaskRun and is already RUNNING, so nothing has to
  // claim it before run().
  auto c = db.connection();
  EXPECT_TRUE(c->execute("INSERT INTO task_queue (id, task_type, payload, status) VALUES (?1, ?2, ?3, 'RUNNING')",
                         run.id, run.task_type, run.payload));
  return run;
}

Result<std::string> EmbedWorld::run(const TaskRun& task, CancelToken cancel) {
  // Training requests are only counted, and tasks get neither an orchestrator nor OCR tools.
  TaskContext context{.app = app,
                      .pool = db.pool(),
                      .cancel = std::move(cancel),
                      .request_training = [this] { ++trainings; },
                      .orchestrator = nullptr,
                      .ocr_tools = nullptr};
  return execute_task(context, task);
}

std::vector<float> EmbedWorld::stored_vector(std::int64_t chunk_id) const {
  auto c = db.connection();
  auto row = c->query_one("SELECT embedding FROM vec_embeddings WHERE document_chunk_id = ?1", chunk_id);
  // A failed query and a missing row both give an empty vector.
  if (!row || !*row) return {};
  return vector::decode_embedding_blob((*row)->bytes("embedding").value_or(db::Blob{}));
}

std::int64_t EmbedWorld::count(const std::string& sql) const {
  auto c = db.connection();
  auto row = c->query_one(sql);
  // -1 marks a failed query, no row or a first column without an integer, which keeps them apart
  // from a real count of 0.
  if (!row || !*row) return -1;
  return (*row)->integer((*row)->columns().front()).value_or(-1);
}

std::vector<std::size_t> EmbedWorld::ollama_batches() const {
  std::vector<std::size_t> out;
  // One entry per request in the order the fake lists them; a request without an input array
  // counts as 0.
  for (const auto& request : ollama.requests()) out.push_back(input_count(request));
  return out;
}

}  // namespace kestro::agent::testing
