// The follow-up rewrite: a question that leans on the conversation before it
// ("and London?") is sent to llama-server with the session's recent turns and
// comes back as a standalone question; an answer that is unusable, and every
// failure, gives a simple fallback instead. Never fails.
//
// Log lines (target kestro_desktop::orchestrator) carry lengths and error
// texts, never the question or the model's answer.
//
// Blocking: call it from a thread that may block. The request has a fresh
// client whose 12-second limit runs on the given scheduler.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "chat/chat_rows.h"

namespace kestro::query {

inline constexpr std::string_view kRewriteLogTarget = "kestro_desktop::orchestrator";
inline constexpr std::chrono::seconds kRewriteTimeout{12};
inline constexpr int kRewriteMaxTokens = 32;
// Characters of the previous user message that the fallback keeps.
inline constexpr std::size_t kFallbackChars = 200;

// The request body: the rewrite prompt as the system message, the recent
// turns and the follow-up as the user message; temperature 0, 32 tokens,
// the prompt cache on, no streaming, no thinking and no model name.
std::string rewrite_request_body(std::string_view follow_up, const std::vector<chat::ChatTurn>& history);

// The model's answer trimmed, without double quotes at either end; nothing
// when that is empty, or when the follow-up asks a question ("?" at its end)
// and the answer does not.
std::optional<std::string> accept_rewrite(std::string_view follow_up, std::string_view answer);

// The newest user turn's first 200 characters and the follow-up, both
// trimmed, joined by a space; the follow-up unchanged without a user turn.
std::string fallback_standalone_query(std::string_view follow_up, const std::vector<chat::ChatTurn>& history);

// The effective query: the accepted rewrite, or the fallback.
std::string rewrite_follow_up(Scheduler& scheduler, std::string_view corrected_query,
                              const std::vector<chat::ChatTurn>& history);

}  // namespace kestro::query
