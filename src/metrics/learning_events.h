// Learning events: one append-only row in `learning_events` for every routing
// decision, semantic-cache decision, fresh answer, regeneration and feedback
// signal, and the seven-day roll-up of them for the learning panel.
//
// Recording never fails visibly: a lost event only lowers a count. The query
// pipeline and the feedback commands record through spawn_learning_event,
// which returns before the insert runs; the front end may record only
// "regenerate", through record_learning_event, which waits for the insert.
#pragma once

#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "base/runtime.h"
#include "db/pool.h"
#include "shell/dispatch.h"

namespace kestro::metrics {

// The one kind the front end may record.
inline constexpr std::string_view kRegenerate = "regenerate";
inline constexpr int kWindowDays = 7;

// "METRIC_KIND_INVALID: '<kind>' is not a frontend-recordable event"
std::string metric_kind_invalid_text(std::string_view kind);

// Inserts one event now (blocking); a failing insert is dropped silently.
void insert_learning_event(const db::DbPool& pool, std::string_view kind);

// Inserts one event from a detached task on the runtime's blocking pool and
// returns at once. Once the runtime has begun to stop nothing is started.
void spawn_learning_event(Runtime& runtime, const db::DbPool& pool, std::string kind);

// Exactly "regenerate" is recorded (waited for) and answers null; any other
// kind fails with the METRIC_KIND_INVALID text and writes nothing.
Result<json::Value> record_learning_event(const db::DbPool& pool, std::string_view kind);

// {"counts":{...eleven kinds...},"rates":{...four rates...},"window_days":7}
// over the events of the last seven days; a rate with a zero denominator is
// null. A failing query reads as no events: it never fails.
json::Value get_learning_metrics(const db::DbPool& pool);

Status register_metrics_commands(shell::CommandRegistry& registry);

}  // namespace kestro::metrics
