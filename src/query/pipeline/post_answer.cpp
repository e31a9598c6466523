/*
 * Writes a question's trace row at its start, and later its audit rows, its closing status and
 * what the session's memory gains. The id made by start_trace ties the later trace and audit
 * writes together. start_memory_job puts the summary and fact steps on the blocking pool under a
 * token of their own, linked to the runtime's shutdown token. A process-wide gate behind a mutex
 * can hold that job before it does any work.
 */
#include "query/pipeline/post_answer.h"

#include <mutex>
#include <optional>
#include <utility>

#include "observability/traces.h"
#include "peer_sync/node_id.h"
#include "query/semantic/facts.h"
#include "query/session/summaries.h"
#include "shell/app_handle.h"

namespace kestro::query {

constexpr std::string_view kStartTraceSql =
    "INSERT INTO traces (trace_id, session_id, intent, model_id, status)\n"
    "         VALUES (?1, ?2, ?3, ?4, 'RUNNING')";

std::string start_trace(const db::DbPool& pool, std::string_view session_id, std::string_view intent,
                        std::string_view model) {
  std::string trace_id = peer_sync::new_uuid_v4();
  if (auto connection = pool.acquire()) {
    (void)(*connection)->execute(kStartTraceSql, trace_id, session_id, intent, model);
  }
  return trace_id;
}

void audit_answer(const db::DbPool& pool, std::string_view trace_id, std::string_view question, std::string_view answer,
                  const std::vector<std::int64_t>& chunk_ids) {
  observability::audit_prompt(pool, trace_id, "user", question, std::nullopt, std::nullopt);
  // An empty list is passed as no value, so the row holds NULL and not "[]".
  observability::audit_prompt(pool, trace_id, "assistant", answer, std::nullopt,
                              chunk_ids.empty() ? std::nullopt : std::optional(chunk_ids));
}

void finish_trace(const db::DbPool& pool, std::string_view trace_id, std::int64_t total_ms, std::string_view status) {
  observability::complete_trace(pool, trace_id, status, total_ms, 0);
}

void run_memory_job(const shell::AppHandle& app, const db::DbPool& pool, std::string_view session_id,
                    const CancelToken& cancel) {
  query_session::maybe_summarise_session(app, pool, session_id, cancel);
  query_semantic::extract_session_facts(app, pool, session_id, cancel);
}

namespace {
std::mutex gate_mu;
// Shared, so a task already waiting keeps its function alive when the gate is replaced or cleared.
std::shared_ptr<const std::function<void()>> gate;
}  // namespace

void set_post_answer_gate(std::function<void()> wait) {
  std::lock_guard lock(gate_mu);
  gate = wait ? std::make_shared<const std::function<void()>>(std::move(wait)) : nullptr;
}

void pass_post_answer_gate() {
  std::shared_ptr<const std::function<void()>> wait;
  {
    // Only the pointer is copied under the lock. A wait that blocked while holding the mutex would
    // also block set_post_answer_gate and the other tasks.
    std::lock_guard lock(gate_mu);
    wait = gate;
  }
  if (wait) (*wait)();
}

preempt::JobHandle start_memory_job(const shell::AppHandle& app, std::shared_ptr<const db::DbPool> pool,
                                    std::string session_id) {
  preempt::JobHandle job;
  const bool started =
      app.runtime().post_blocking([app, pool = std::move(pool), session_id = std::move(session_id), job] {
        // A stopping program does not wait for the job's requests.
        pass_post_answer_gate();
        const CancelToken& shutdown = app.runtime().shutdown_token();
        // Passes a program stop on to this job's token; the registration is dropped once the work
        // is over, so finished jobs leave no callbacks behind.
        const std::uint64_t on_shutdown = shutdown.on_cancel([job] { job.token().cancel(); });
        run_memory_job(app, *pool, session_id, job.token());
        shutdown.forget(on_shutdown);
        job.mark_finished();
      });
  // Nothing starts once the program is stopping.
  if (!started) job.mark_finished();
  return job;
}

}  // namespace kestro::query
