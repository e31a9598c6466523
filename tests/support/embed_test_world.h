// Test support of the agent's embedding tests: a vector-index database, a
// runtime on a manual clock with an application handle, a fake Ollama and a
// fake llama-server on loopback ports named by OLLAMA_HOST and
// LLAMA_SERVER_HOST, a scripted last-input reader, the in-process embedder
// with a chosen AVX2 answer, the events sent and the training triggers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/task_executor.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "platform/idle_time.h"
#include "shell/app_handle.h"
#include "tests/support/event_lines.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/index_test_db.h"
#include "tests/support/temp_dir.h"

namespace kestro::agent::testing {

using kestro::testing::FakeHttpServer;
using kestro::testing::FakeResponse;
using kestro::testing::RecordedRequest;

// The value j of the fake servers' vector for `text`.
double fake_value(std::string_view text, std::size_t j);
// The texts of an Ollama request's "input".
std::vector<std::string> input_texts(const RecordedRequest& request);
// {"embeddings": [...]} with a vector of `dim` fake values per text.
FakeResponse ollama_vectors(const std::vector<std::string>& texts, std::size_t dim);
// The same for every input text of the request.
FakeResponse ollama_reply(const RecordedRequest& request, std::size_t dim);
// {"data": [{"embedding": [...]}]} with `dim` fake values for the input.
FakeResponse llama_reply(const RecordedRequest& request, std::size_t dim);
// The number of texts in an Ollama request's "input".
std::size_t input_count(const RecordedRequest& request);

class EmbedWorld {
 public:
  explicit EmbedWorld(bool avx2 = false);
  ~EmbedWorld();

  kestro::testing::IndexDb db;
  ManualClock clock;
  Runtime runtime{RuntimeOptions{.worker_threads = 2, .blocking_threads = 4, .scheduler = &clock}};
  shell::AppHandle app{runtime};
  FakeHttpServer ollama;
  FakeHttpServer llama;
  std::shared_ptr<kestro::testing::EventLines> events = std::make_shared<kestro::testing::EventLines>();
  std::atomic<int> trainings{0};

  // The last input the reader answers (nothing: the read fails).
  void set_idle_ms(std::optional<std::uint32_t> idle_ms);
  // The ticks the reader answers (nothing: the read fails).
  void set_last_input(std::optional<platform::LastInput> input);
  void set_embed_now(bool on);

  // Document `id` with `n` chunks "{prefix} {i}" without vectors; gives
  // their ids.
  std::vector<std::int64_t> add_document(std::int64_t id, std::size_t n, bool deleted = false,
                                         std::string_view prefix = "text");
  // A RUNNING task row for the attempt, and the attempt itself.
  TaskRun task(std::optional<std::string> payload, std::string type = "EMBED_DOCUMENT");
  Result<std::string> run(const TaskRun& task, CancelToken cancel = {});

  // The stored vector of a chunk (empty when there is none).
  std::vector<float> stored_vector(std::int64_t chunk_id) const;
  std::int64_t count(const std::string& sql) const;
  // Ollama requests: the number of texts in each, in order.
  std::vector<std::size_t> ollama_batches() const;

 private:
  kestro::testing::ScopedEnv ollama_env_;
  kestro::testing::ScopedEnv llama_env_;
  std::mutex mu_;
  std::optional<platform::LastInput> input_;
  int tasks_ = 0;
};

}  // namespace kestro::agent::testing
