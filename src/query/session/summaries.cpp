/*
 * Condenses the latest messages of a session into one stored sentence, then stores that sentence's
 * vector beside it. The message count decides whether anything happens; after that the rows become
 * a transcript, the transcript a request, and the trimmed reply a row. The new row's id links the
 * vector to it, so the summary must be inserted first. Connections are held only around the
 * statements, not during the request or the embedding, and the cancel token is tested again
 * between the stages.
 */
#include "query/session/summaries.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "chat/chat_commands.h"
#include "chat/chat_rows.h"
#include "core/vault-engine/index/vectors.h"
#include "core/vault-engine/onnx_embed.h"
#include "llm/client/chat_completion.h"
#include "net/http_client.h"
#include "shell/app_handle.h"
#include "text/prompt_lists.h"
#include "text/unicode.h"

namespace kestro::query_session {
namespace {

constexpr auto kSummaryTimeout = std::chrono::seconds(60);
constexpr std::string_view kSummarySystemPrompt =
    "You are a concise summariser. Summarise the following conversation in one sentence, capturing the main "
    "topic and any key facts or decisions. Be brief.";
constexpr std::string_view kSummaryUserPrefix = "Summarise this conversation:\n\n";

// The 80 tokens hold the reply to about the one sentence that the prompt asks for.
json::Value summary_request(const std::string& transcript) {
  return llm_client::chat_completion_body(
      {llm_client::chat_message("system", kSummarySystemPrompt),
       llm_client::chat_message("user", std::string(kSummaryUserPrefix) + transcript)},
      {.temperature = json::Value(0.3), .max_tokens = 80});
}

}  // namespace

constexpr std::string_view kInsertSummarySql =
    "INSERT INTO chat_summaries (session_id, summary, turn_count, model_used)\n"
    "         VALUES (?1, ?2, ?3, 'ollama')";
constexpr std::string_view kInsertSummaryVectorSql =
    "INSERT INTO vec_summary_embeddings (summary_id, embedding) VALUES (?1, ?2)";

void maybe_summarise_session(const shell::AppHandle& app, const db::DbPool& pool, std::string_view session_id,
                             const CancelToken& cancel) {
  if (cancel.cancelled()) return;
  std::vector<db::Row> rows;
  std::int64_t count = 0;
  {
    auto connection = pool.acquire();
    if (!connection) return;
    auto counted = chat::count_session_messages(**connection, session_id);
    // Zero is ruled out separately because 0 % 10 is 0 as well. Counts of 10 and 20 go on, while
    // 19 stops.
    if (!counted || *counted == 0 || *counted % kSummaryEvery != 0) return;
    count = *counted;
    if (cancel.cancelled()) return;
    auto read = chat::latest_session_messages(**connection, session_id, kSummaryMessages);
    if (read) rows = std::move(*read);
  }
  if (rows.empty()) return;

  // Each row gives one text such as `user: hello`, and a newline parts it from the next.
  const std::string transcript = text::join_texts(chat::chat_message_from_row(rows), "\n");
  if (cancel.cancelled()) return;
  auto response = llm_client::post_chat_completion(app.runtime().scheduler(), llm_client::LlamaAddress::kServerUrl,
                                                   summary_request(transcript).dump(), kSummaryTimeout, cancel);
  if (!response || !response->success() || cancel.cancelled()) return;
  auto content = llm_client::completion_content(response->body);
  // A reply without content and one of white space alone both end up empty here, and neither is
  // stored.
  const std::string summary(text::trim_white_space(content ? content->value_or(std::string()) : std::string()));
  if (summary.empty()) return;

  std::int64_t summary_id = 0;
  {
    auto connection = pool.acquire();
    // Taking a connection can wait, so the token is tested after it, right before the write.
    if (!connection || cancel.cancelled()) return;
    auto inserted = (*connection)->execute(kInsertSummarySql, session_id, summary, count);
    if (!inserted) {
      log::warn(kSessionLogTarget, "[episodic] Failed to persist summary: {}", inserted.error().message);
      return;
    }
    // SQLite keeps the last row id per connection, so it is read on the one that did the insert,
    // before that returns to the pool.
    summary_id = (*connection)->last_insert_rowid();
  }
  // The summary stays out of the log: only its length.
  log::info(kSessionLogTarget, "[episodic] Summarised session {} ({} turns): {}", session_id, count, summary.size());

  // The vector comes from the in-process embedder, whose vectors are the
  // ones the summary table holds and the episodic search compares.
  auto embedding = onnx_embed::wait_for_embedding(app, summary, cancel);
  // From here on a cancelled or failed embedding leaves the summary row in place without a vector.
  if (cancel.cancelled()) return;
  if (!embedding || embedding->empty()) {
    log::debug(kSessionLogTarget, "[episodic] Skipping summary embedding — nomic-embed-text unavailable");
    return;
  }
  {
    auto connection = pool.acquire();
    if (connection) {
      // Each component takes 4 bytes, so 384 of them make 1536 bytes. They are bound as a blob,
      // not as text.
      const std::string bytes = vector::encode_embedding_blob(*embedding);
      (void)(*connection)->execute(kInsertSummaryVectorSql, summary_id, db::Blob(bytes.begin(), bytes.end()));
    }
  }
  log::debug(kSessionLogTarget, "[episodic] Embedded summary {} into vec_summary_embeddings", summary_id);
}

}  // namespace kestro::query_session
