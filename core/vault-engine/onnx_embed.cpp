#include "core/vault-engine/onnx_embed.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/log.h"
#include "platform/cpu_features.h"
#include "shell/app_handle.h"

namespace kestro::onnx_embed {

namespace fs = std::filesystem;
using vault_engine::SentenceEmbedder;

namespace {

std::string job_failed_text(const std::string& description) {
  return fmt::format("spawn_blocking error: the blocking job threw: {}", description);
}

}  // namespace

fs::path embedding_model_dir() { return vault_engine::default_model_dir(); }

// The slot and its lock. `mu` guards only the bookkeeping and is never held
// across a load or a run; the embedding-model lock itself is `held`, so that
// a job waiting for it can also wake when its caller gives up.
struct EmbeddingModel::Shared {
  Runtime& runtime;
  std::function<bool()> has_avx2;
  EmbedderFactory create;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool poisoned = false;
  std::size_t waiting = 0;
  std::size_t dropped = 0;
  std::atomic<std::size_t> embedded{0};
  // The slot: written only by the holder of the lock, never emptied once set.
  std::unique_ptr<SentenceEmbedder> embedder;
  std::atomic<bool> loaded{false};

  Shared(Runtime& rt, EmbeddingModelOptions options)
      : runtime(rt), has_avx2(std::move(options.has_avx2)), create(std::move(options.create)) {
    if (!has_avx2) has_avx2 = platform::cpu_has_avx2;
    if (!create) {
      create = [source = std::move(options.source)](const fs::path& dir) {
        return SentenceEmbedder::create(dir, source);
      };
    }
  }

  enum class Acquired { kYes, kPoisoned, kGaveUp };

  // Waits for the lock. A job whose caller has given up (`gave_up`
  // cancelled) leaves the queue instead, so timed-out calls do not pile up
  // behind a stuck holder and run for nobody once it ends.
  Acquired acquire(const CancelToken* gave_up) {
    std::uint64_t wake = 0;
    if (gave_up) {
      wake = gave_up->on_cancel([this] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
    }
    Acquired outcome;
    {
      std::unique_lock lock(mu);
      ++waiting;
      const auto gone = [&] { return gave_up && gave_up->cancelled(); };
      cv.wait(lock, [&] { return poisoned || !held || gone(); });
      --waiting;
      if (poisoned) {
        outcome = Acquired::kPoisoned;
      } else if (gone()) {
        ++dropped;
        outcome = Acquired::kGaveUp;
      } else {
        held = true;
        outcome = Acquired::kYes;
      }
    }
    if (gave_up && wake != 0) gave_up->forget(wake);
    return outcome;
  }

  void release(bool poison) {
    std::lock_guard lock(mu);
    held = false;
    if (poison) poisoned = true;
    cv.notify_all();
  }

  // Runs `body` (returning a Result) holding the lock; an exception escaping
  // it poisons the lock. Gives nullopt when the caller gave up before the
  // lock was taken, else the body's result, the poisoned lock's failure or
  // the failure text of the exception.
  template <class Body, class R = std::invoke_result_t<Body&>>
  std::optional<R> locked(const CancelToken* gave_up, Body body) {
    switch (acquire(gave_up)) {
      case Acquired::kPoisoned:
        return R(fail(std::string(kPoisonedText)));
      case Acquired::kGaveUp:
        return std::nullopt;
      case Acquired::kYes:
        break;
    }
    try {
      R result = body();
      release(false);
      return result;
    } catch (...) {
      release(true);
      return R(fail(job_failed_text(exception_text(std::current_exception(), "unknown exception"))));
    }
  }

  // With the lock held: the loaded embedder, loading it first if need be.
  Result<SentenceEmbedder*> load_locked(const fs::path& model_dir) {
    if (!embedder) {
      auto made = create(model_dir);
      if (!made) return fail(std::move(made).error());
      embedder = std::move(*made);
      loaded.store(true, std::memory_order_release);
    }
    return embedder.get();
  }

  std::optional<Result<Embedding>> run(const fs::path& model_dir, const std::string& text, const CancelToken* gave_up) {
    return locked(gave_up, [&]() -> Result<Embedding> {
      auto loaded_embedder = load_locked(model_dir);
      if (!loaded_embedder) return fail(fmt::format("ONNX model load: {}", loaded_embedder.error().message));
      embedded.fetch_add(1, std::memory_order_relaxed);
      auto embedding = (*loaded_embedder)->embed(text);
      if (!embedding) return fail(fmt::format("ONNX embed: {}", embedding.error().message));
      return std::move(*embedding);
    });
  }

  void warm(const fs::path& model_dir) {
    // The poisoned case logs nothing: the failure that poisoned the lock
    // has been reported where it happened.
    (void)locked(nullptr, [&]() -> Status {
      if (embedder) return ok();
      auto loaded_embedder = load_locked(model_dir);
      if (loaded_embedder) {
        log::info(kLogTarget, "[ONNX] Embedding model loaded — ready for local inference.");
      } else {
        log::warn(kLogTarget, "[ONNX] Embedding model warmup failed (will retry on demand): {}",
                  loaded_embedder.error().message);
      }
      return ok();
    });
  }
};

EmbeddingModel::EmbeddingModel(Runtime& runtime, EmbeddingModelOptions options)
    : shared_(std::make_shared<Shared>(runtime, std::move(options))) {}

EmbeddingModel::~EmbeddingModel() = default;

Result<Embedding> EmbeddingModel::run_onnx_embedding(fs::path model_dir, std::string text) {
  // Without a caller that can give up, the lock is always taken.
  return *shared_->run(model_dir, text, nullptr);
}

void EmbeddingModel::warm_embedding_model(const fs::path& model_dir) { shared_->warm(model_dir); }

namespace {

// One interactive call: answered once, by the job or by the time-out,
// whichever comes first.
struct Call {
  std::function<void(Result<Embedding>)> done;
  std::atomic<bool> answered{false};
  CancelToken gave_up;
  TimerId timer = 0;

  bool claim() { return !answered.exchange(true); }
};

}  // namespace

void EmbeddingModel::embed_text_onnx(std::string_view text, std::function<void(Result<Embedding>)> done) {
  auto shared = shared_;
  Runtime& runtime = shared->runtime;
  if (!shared->has_avx2()) {
    runtime.post([done = std::move(done)] { done(fail(std::string(kNoAvx2Text))); });
    return;
  }
  auto call = std::make_shared<Call>();
  call->done = std::move(done);
  // The timer is set before the job exists, so the job always finds its id.
  call->timer = runtime.call_after(kEmbedTimeout, [call] {
    if (!call->claim()) return;
    call->gave_up.cancel();
    log::warn(kLogTarget, "[ONNX] embed timed out after {}s — model load or inference is stuck", kEmbedTimeout.count());
    call->done(fail(fmt::format("ONNX embed timed out after {}s", kEmbedTimeout.count())));
  });
  const bool started = runtime.post_blocking([shared, call, dir = embedding_model_dir(), owned = std::string(text)]() {
    std::optional<Result<Embedding>> result = shared->run(dir, owned, &call->gave_up);
    if (!result) return;  // dropped: its caller has its answer already
    shared->runtime.post([shared, call, r = std::move(*result)]() mutable {
      if (!call->claim()) return;  // the time-out answered first
      shared->runtime.cancel_timer(call->timer);
      call->done(std::move(r));
    });
  });
  if (!started && call->claim()) {
    runtime.cancel_timer(call->timer);
    call->done(fail(fmt::format("spawn_blocking error: {}", kRuntimeStopped)));
  }
}

void EmbeddingModel::init_local_embedder(std::function<void()> done) {
  auto shared = shared_;
  if (!shared->has_avx2()) {
    log::warn(kLogTarget,
              "[ONNX] CPU lacks AVX2 — skipping local ONNX embeddings (using Ollama/llama-server fallback).");
    if (done) done();
    return;
  }
  shared->runtime.post_blocking([shared, dir = embedding_model_dir(), done = std::move(done)] {
    shared->warm(dir);
    if (done) done();
  });
}

bool EmbeddingModel::loaded() const { return shared_->loaded.load(std::memory_order_acquire); }

std::size_t EmbeddingModel::waiting_jobs() const {
  std::lock_guard lock(shared_->mu);
  return shared_->waiting;
}

std::size_t EmbeddingModel::dropped_jobs() const {
  std::lock_guard lock(shared_->mu);
  return shared_->dropped;
}

std::size_t EmbeddingModel::embedded_texts() const { return shared_->embedded.load(std::memory_order_relaxed); }

std::shared_ptr<EmbeddingModel> model_of(const shell::AppHandle& app) {
  Runtime& runtime = app.runtime();
  return app.state().get_or_create<EmbeddingModel>([&runtime] { return std::make_shared<EmbeddingModel>(runtime); });
}

std::optional<Embedding> wait_for_embedding(const shell::AppHandle& app, std::string_view text,
                                            const CancelToken& cancel) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Embedding> vector;
    void finish(std::optional<Embedding> v) {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      vector = std::move(v);
      cv.notify_all();
    }
  };
  // Ends the wait with nothing once the last copy of the callback goes,
  // also when a stopping runtime drops it unrun.
  struct Answered {
    explicit Answered(std::shared_ptr<Wait> w) : wait(std::move(w)) {}
    Answered(const Answered&) = delete;
    Answered& operator=(const Answered&) = delete;
    ~Answered() { wait->finish(std::nullopt); }
    std::shared_ptr<Wait> wait;
  };
  auto wait = std::make_shared<Wait>();
  const std::uint64_t on_cancel = cancel.on_cancel([wait] { wait->finish(std::nullopt); });
  const CancelToken& shutdown = app.runtime().shutdown_token();
  const std::uint64_t on_shutdown = shutdown.on_cancel([wait] { wait->finish(std::nullopt); });
  {
    auto answered = std::make_shared<Answered>(wait);
    model_of(app)->embed_text_onnx(text, [wait, answered](Result<Embedding> embedding) {
      wait->finish(embedding ? std::optional<Embedding>(std::move(*embedding)) : std::nullopt);
    });
  }
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->done; });
  cancel.forget(on_cancel);
  shutdown.forget(on_shutdown);
  return std::move(wait->vector);
}

}  // namespace kestro::onnx_embed
