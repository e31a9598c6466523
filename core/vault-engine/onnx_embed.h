// The in-process embedding service: the one sentence embedder of the process,
// loaded lazily or by the start-up warm-up, with every load and every
// embedding run on the runtime's blocking pool under one process-wide lock
// (the embedding-model lock), so loads (downloads included) and embeddings
// take turns. Interactive callers wait at most 15 seconds; processors without
// AVX2 are refused before anything is loaded.
//
// One EmbeddingModel lives in the managed state (model_of() finds or makes
// it); jobs keep its insides alive, so it may go before its last job ends.
// Any thread may call any member, but run_onnx_embedding and
// warm_embedding_model block: call them on the blocking pool or another
// thread that may block, never on a task thread.
//
// Every failure is a plain error text: "ONNX unavailable: CPU lacks AVX2",
// "ONNX embed timed out after 15s", "spawn_blocking error: {}", "ONNX model
// lock poisoned", "ONNX model load: {}", "ONNX embed: {}" (the last two with
// the embedder's outermost message only). An exception thrown while the lock
// is held poisons it for the rest of the process: the call that met it fails
// with "spawn_blocking error: {}", every later embedding with "ONNX model lock
// poisoned", and a warm-up does nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/result.h"
#include "base/runtime.h"
#include "core/vault-engine/embeddings.h"

namespace kestro::shell {
class AppHandle;
}

namespace kestro::onnx_embed {

using vault_engine::Embedding;

inline constexpr std::string_view kLogTarget = "kestro_desktop::onnx_embed";
// How long an interactive caller waits for an embedding, load included.
inline constexpr std::chrono::seconds kEmbedTimeout{15};

inline constexpr std::string_view kNoAvx2Text = "ONNX unavailable: CPU lacks AVX2";
inline constexpr std::string_view kPoisonedText = "ONNX model lock poisoned";

// KESTRO_MODEL_DIR when set and valid UTF-8, else the embedder's default
// folder. Read afresh at each call; only the first successful load uses it.
std::filesystem::path embedding_model_dir();

// Makes an embedder from a model folder (downloads included).
using EmbedderFactory =
    std::function<Result<std::unique_ptr<vault_engine::SentenceEmbedder>>(const std::filesystem::path& model_dir)>;

struct EmbeddingModelOptions {
  // Where missing model files come from.
  vault_engine::ModelSource source;
  // The processor test; null: platform::cpu_has_avx2(). Tests pretend either answer.
  std::function<bool()> has_avx2;
  // Null: SentenceEmbedder::create with `source`. Tests use it to stall or
  // throw inside a load.
  EmbedderFactory create;
};

class EmbeddingModel {
 public:
  // The runtime runs the jobs and the time-outs (its scheduler's clock
  // measures the 15 seconds) and must outlive every job.
  explicit EmbeddingModel(Runtime& runtime, EmbeddingModelOptions options = {});
  ~EmbeddingModel();
  EmbeddingModel(const EmbeddingModel&) = delete;
  EmbeddingModel& operator=(const EmbeddingModel&) = delete;

  // Blocking. Takes the lock, loads the embedder from `model_dir` when none
  // is loaded yet (a failed load leaves the slot empty for the next call to
  // retry), embeds `text` and releases the lock.
  Result<Embedding> run_onnx_embedding(std::filesystem::path model_dir, std::string text);

  // Blocking. Loads the embedder when none is loaded yet and logs the
  // outcome; computes no embedding. Does nothing once the lock is poisoned.
  void warm_embedding_model(const std::filesystem::path& model_dir);

  // Refuses at once without AVX2; otherwise runs run_onnx_embedding on the
  // blocking pool and waits at most kEmbedTimeout for it. A job that has
  // started goes on after a time-out (a slow first download still fills the
  // slot); a job still queued on the lock when its caller gives up is dropped
  // unrun. `done` runs once, on a task thread (not at all if the runtime
  // stops first).
  void embed_text_onnx(std::string_view text, std::function<void(Result<Embedding>)> done);

  // The start-up task: without AVX2 only logs a warning; otherwise warms the
  // model on the blocking pool. `done`, when given, runs once it has ended.
  void init_local_embedder(std::function<void()> done = {});

  bool loaded() const;
  // Jobs waiting for the lock now, jobs dropped so far because their caller
  // had given up, and texts handed to the embedder so far (whatever came of
  // them); for diagnostics and tests.
  std::size_t waiting_jobs() const;
  std::size_t dropped_jobs() const;
  std::size_t embedded_texts() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The application's one EmbeddingModel, made on first use with the default
// options unless start-up (or a test) registered one first.
std::shared_ptr<EmbeddingModel> model_of(const shell::AppHandle& app);

// Blocking: the application embedder's vector of `text`, or nothing when the
// embedding fails, when `cancel` fires while waiting, or when the runtime
// stops (the embedder then answers no more). Not on a task thread: the
// answer comes on one.
std::optional<Embedding> wait_for_embedding(const shell::AppHandle& app, std::string_view text,
                                            const CancelToken& cancel = CancelToken());

}  // namespace kestro::onnx_embed
