// The two feedback commands of the chat view: submit_message_feedback (an
// explicit thumbs-up or thumbs-down) and submit_implicit_feedback (a signal
// the interface infers). Each records a learning event without waiting for
// it, then lets intent memory learn from the verdict.
#pragma once

#include <string_view>

#include "base/json/record.h"
#include "base/result.h"
#include "db/pool.h"
#include "shell/dispatch.h"

namespace kestro::chat {

// Null when the feedback was applied, else the failure's text. The event
// "thumb_up" or "thumb_down" is recorded either way.
Result<json::Value> submit_message_feedback(const shell::AppHandle& app, const db::DbPool& pool,
                                            std::string_view query_text, bool positive);

// Always null; a failure is only logged (DEBUG). Records "implicit_pos" or
// "implicit_neg".
json::Value submit_implicit_feedback(const shell::AppHandle& app, const db::DbPool& pool, std::string_view query_text,
                                     bool positive);

Status register_feedback_commands(shell::CommandRegistry& registry);

}  // namespace kestro::chat
