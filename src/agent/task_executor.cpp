/*
 * Runs one attempt of one queued task: the type picks the branch, and the document embedding
 * branch is worked out in full here. That branch loads the chunks without a vector, then embeds,
 * checks, stores and records a step batch by batch, asking about time and the user's presence
 * before each batch but the first. The stored vectors are the only progress it relies on, so a
 * later attempt finds its place by loading again. Training is requested once the loop ends without
 * a failure, and what is left over is queued after that.
 */
#include "agent/task_executor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/agent_commands.h"
#include "agent/embed_backends.h"
#include "agent/goal_plan.h"
#include "agent/tool_tasks.h"
#include "base/json/record.h"
#include "base/log.h"
#include "core/vault-engine/index/chunk_vector_store.h"
#include "core/vault-engine/index/index_store.h"
#include "core/vault-engine/index/ivf.h"
#include "task_queue/task_commands.h"
#include "vault/embed_now.h"
#include "vault_ocr/ocr_task.h"

namespace kestro::agent {
namespace {

// Whether every value of the vector is a finite number (the vector table
// refuses any other).
bool all_finite(const EmbeddingVector& v) {
  // NaN and both infinities fail the test. A number such as 1e39, too large for a float, arrives
  // here as infinity.
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Only the clear, store and code steps name a chunk, because the others concern the whole batch.
std::string write_failure_text(const vault_index::EmbeddingWriteFailure& failure) {
  switch (failure.step) {
    case vault_index::EmbeddingWriteStep::kBegin:
      return fmt::format("EMBED: could not start a transaction: {}", failure.message);
    case vault_index::EmbeddingWriteStep::kIndex:
      return fmt::format("EMBED: could not read the vector index: {}", failure.message);
    case vault_index::EmbeddingWriteStep::kClear:
      return fmt::format("EMBED: failed to clear chunk {}: {}", failure.chunk_id, failure.message);
    case vault_index::EmbeddingWriteStep::kStore:
      return fmt::format("EMBED: failed to store chunk {}: {}", failure.chunk_id, failure.message);
    case vault_index::EmbeddingWriteStep::kCode:
      return fmt::format("EMBED: failed to store the index code of chunk {}: {}", failure.chunk_id, failure.message);
    // Commit leaves the switch for the return below it, which also covers a value outside the
    // enumeration. With no default label, the compiler can warn when a new step is not handled
    // here.
    case vault_index::EmbeddingWriteStep::kCommit:
      break;
  }
  return fmt::format("EMBED: failed to commit vectors: {}", failure.message);
}

// Whether the next batch may start: within the time budget, and with the
// user away, embed-now on, or the last input unreadable.
bool next_batch_allowed(const TaskContext& context, SteadyTime started) {
  // The cast cuts off fractions: 44.9 s counts as 44 and passes, while 45.0 s is the first time to
  // be refused.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(context.app.runtime().clock().steady_now() - started);
  // The budget comes before the embed-now flag and the idle time, so neither of them can extend
  // it.
  if (elapsed.count() > kEmbedBudgetSeconds) return false;
  const auto input = vault::read_last_input(context.app);
  if (!input) return true;
  if (vault::embed_now_flag(context.app).load()) return true;
  // The limit itself counts as away: 120000 ms lets the batch start, 119999 ms does not.
  return platform::idle_ms(*input) >= kUserPresentWithinMs;
}

void start_training(const TaskContext& context) {
  if (context.request_training) {
    context.request_training();
  } else {
    ivf::request_index_training(context.app);
  }
}

}  // namespace

void record_task_step(const TaskContext& context, const TaskRun& task, std::int64_t step) {
  // The row is written before the event goes out, so a listener that reads the row on hearing the
  // event does not find the step before, unless the write failed.
  task_queue::set_task_step_index(context.pool, task.id, step);
  json::Object payload;
  payload.insert_or_assign("taskId", json::Value(task.id));
  payload.insert_or_assign("step", json::Value(step));
  payload.insert_or_assign("maxSteps", json::Value(task.max_steps));
  context.app.emit(kTaskProgressEvent, json::Value(std::move(payload)));
}

Result<std::string> execute_task(const TaskContext& context, const TaskRun& task) {
  if (task.task_type == task_queue::kEmbedDocument) return embed_document_task(context, task);
  if (task.task_type == "fs_read") return fs_read_task(context, task);
  if (task.task_type == "python_exec") return python_exec_task(context, task);
  // The tools pointer is borrowed from the context, whose shared pointer keeps them alive for the
  // whole call; a null one is passed on as it is.
  if (task.task_type == task_queue::kOcrDocument) {
    return vault_ocr::run_ocr_document_task(context.app, context.pool, task.payload, context.cancel,
                                            context.ocr_tools.get());
  }
  if (task.task_type == task_queue::kPlanning) return run_goal_plan(context, task);
  if (task.task_type == "web_search") return web_search_task(context, task);
  // An unknown or misspelt type is not refused here but ends up in the probe.
  return route_model_probe(context, task);
}

Result<std::string> embed_document_task(const TaskContext& context, const TaskRun& task) {
  // Both payload checks come before the first step is recorded, so a malformed task announces no
  // progress.
  if (!task.payload || task.payload->empty()) return fail("EMBED_DOCUMENT: empty payload");
  const std::optional<std::int64_t> doc_id = task_queue::parse_doc_id(*task.payload);
  if (!doc_id) return fail(fmt::format("EMBED_DOCUMENT: invalid doc_id '{}'", *task.payload));
  record_task_step(context, task, kStepBeforeFirstBatch);

  std::vector<vault_index::PendingChunk> chunks;
  {
    // The block ends the connection's life before the first request, so none is held while a model
    // computes.
    auto connection = context.pool.acquire();
    if (!connection) return fail(fmt::format("EMBED: DB error loading chunks: {}", connection.error().message));
    auto loaded = vault_index::chunks_without_vectors(**connection, *doc_id);
    if (!loaded) return fail(fmt::format("EMBED: DB error loading chunks: {}", loaded.error().message));
    chunks = std::move(*loaded);
  }
  if (chunks.empty()) return fmt::format("EMBED_SKIP: doc {} has no chunks left to embed", *doc_id);

  // The budget starts here; loading the chunks is not counted.
  const SteadyTime started = context.app.runtime().clock().steady_now();
  AttemptEmbedder embedder(context.app, context.cancel);

  std::size_t embedded = 0;
  // For 70 chunks, first takes the values 0, 32 and 64, and the batches hold 32, 32 and 6.
  for (std::size_t first = 0; first < chunks.size(); first += kEmbedBatchSize) {
    // The first batch is exempt, so an attempt with the user present still gets something done
    // instead of only queuing itself again. Leaving the loop is no failure: the rest is queued
    // below.
    if (first > 0 && !next_batch_allowed(context, started)) break;
    if (context.cancel.cancelled()) return fail(kCancelled);
    const std::size_t count = std::min(kEmbedBatchSize, chunks.size() - first);
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) texts.push_back(chunks[i].content);

    std::optional<std::vector<EmbeddingVector>> vectors = embedder.embed_batch(texts);
    // A caller that gave up on this attempt gets no batch written after it.
    if (context.cancel.cancelled()) return fail(kCancelled);
    if (!vectors) {
      return fail(
          fmt::format("EMBED: all backends unavailable for doc {} (tried Ollama, llama-server, ONNX)", *doc_id));
    }
    std::vector<vault_index::ChunkEmbedding> batch(count);
    // Index i ties each vector to its chunk, which needs one vector per text in the order of the
    // texts. One bad value refuses the batch before anything of it is written.
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t chunk_id = chunks[first + i].id;
      if (!all_finite((*vectors)[i])) {
        return fail(fmt::format("EMBED: vector of chunk {} holds a value that is not a finite number", chunk_id));
      }
      batch[i] = {chunk_id, (*vectors)[i]};
    }

    auto connection = context.pool.acquire();
    if (!connection) return fail(fmt::format("EMBED: could not start a transaction: {}", connection.error().message));
    // Each vector with its code, in one transaction: a batch is stored
    // whole, or not at all and the attempt fails.
    if (auto failure = vault_index::store_chunk_embeddings(**connection, batch)) {
      return fail(write_failure_text(*failure));
    }
    // Given back before the step is recorded, as that goes to the pool itself and would otherwise
    // need a second connection beside this one.
    connection->release();
    embedded += count;
    record_task_step(context, task, kStepAfterBatch);
  }

  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(context.app.runtime().clock().steady_now() - started);
  log::info(kLogTarget, "[embed] doc {}: {} of {} chunk(s) in {} ms", *doc_id, embedded, chunks.size(),
            elapsed_ms.count());
  // At least one batch is stored by now, since failures and cancellation have returned. Training
  // is requested even when chunks are left over.
  start_training(context);

  // Counted against the list loaded at the start: 70 loaded and 32 stored leave 38.
  const std::size_t remaining = chunks.size() - embedded;
  if (remaining == 0) {
    return fmt::format("EMBEDDED: {} chunk(s) from doc {} using {} ({}d)", embedded, *doc_id, kEmbedModel, kEmbedDim);
  }
  // The new task carries only the document id and loads the chunks still without a vector itself.
  // If queuing fails, the attempt fails, but the batches already committed stay.
  auto connection = context.pool.acquire();
  Result<std::string> queued =
      connection ? task_queue::queue_task(**connection, task_queue::kEmbedDocument, std::to_string(*doc_id))
                 : Result<std::string>(fail(std::move(connection).error()));
  if (!queued)
    return fail(fmt::format("EMBED: could not queue the rest of doc {}: {}", *doc_id, queued.error().message));
  return fmt::format("EMBEDDED: {} chunk(s) from doc {}; {} left, continued in a new task", embedded, *doc_id,
                     remaining);
}

}  // namespace kestro::agent
