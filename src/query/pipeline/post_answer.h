// A question's trace row, and the bookkeeping after its answer as tasks the
// question starts and never waits for: the audit of the question and the
// answer, the trace's completion, and the memory job (the episodic summary,
// then the learned facts). The unknown words of a question go to
// spell::record_unknown_words.
//
// start_trace, audit_answer, finish_trace and run_memory_job block on the
// database and the local servers: run them on the blocking pool
// (start_memory_job does). None reports anything to the user interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "db/pool.h"
#include "preempt/preempt.h"

namespace kestro::shell {
class AppHandle;
}

namespace kestro::query {

inline constexpr std::string_view kTraceCompleted = "COMPLETED";
inline constexpr std::string_view kTraceFailed = "FAILED";
inline constexpr std::string_view kTraceCacheHit = "CACHE_HIT";

// Opens a trace: a fresh version-4 UUID and its 'RUNNING' row (intent
// "SEARCH", "CHAT" or "GROUND_TRUTH"). The id is given even when the row
// cannot be written; the failure is ignored.
std::string start_trace(const db::DbPool& pool, std::string_view session_id, std::string_view intent,
                        std::string_view model);

// Two audit rows, "user" then "assistant"; the answer's row carries the
// chunk ids when there are any.
void audit_answer(const db::DbPool& pool, std::string_view trace_id, std::string_view question, std::string_view answer,
                  const std::vector<std::int64_t>& chunk_ids);

// Completes the trace with `status`, the total and 0 output tokens.
void finish_trace(const db::DbPool& pool, std::string_view trace_id, std::int64_t total_ms, std::string_view status);

// The summary step, then the fact extraction; stops at its next step once
// `cancel` fires, writing nothing more.
void run_memory_job(const shell::AppHandle& app, const db::DbPool& pool, std::string_view session_id,
                    const CancelToken& cancel);

// Tests hold the tasks a question starts and never waits for (unknown
// words, audit, trace completion, memory job) at a latch of theirs: each
// such task calls pass_post_answer_gate first, which runs the installed
// wait, if any. Programs install none.
void set_post_answer_gate(std::function<void()> wait);
void pass_post_answer_gate();

// Starts run_memory_job on the runtime's blocking pool and gives its handle:
// the token that cancels it, marked finished when the job ends (or at once
// when the runtime is stopping and the job never starts). The program's stop
// cancels it too.
preempt::JobHandle start_memory_job(const shell::AppHandle& app, std::shared_ptr<const db::DbPool> pool,
                                    std::string session_id);

}  // namespace kestro::query
