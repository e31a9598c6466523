// The fixed texts that head the question path's model requests, and the user
// message of the follow-up rewrite request. llama-server reuses an evaluated
// prompt prefix only when it is byte for byte the same, so the pipeline and
// the start-up prompt cache warm-up both take these from here and nowhere
// else. Pure values and functions: any thread may use them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_rows.h"

namespace kestro::llm {

// The built-in assistant persona: the chat system prompt (after the date
// line) when no persona overlay gives one of its own.
extern const std::string_view kDefaultPersonaPrompt;

// The built-in persona's claim that it runs on the user's own device; true
// only of the local engine.
inline constexpr std::string_view kOnDeviceClaim = " running entirely on the user's own device";

// The system prompt for a cloud service: the prompt without kOnDeviceClaim
// wherever it holds it; otherwise as given.
std::string without_on_device_claim(std::string system_prompt);

// What the chat system prompt gains after the dated persona in the
// "knowledge" and "planning" session types (lower-case); empty for every
// other type.
std::string_view session_mode_text(std::string_view session_type);

// The system message of the follow-up rewrite request.
extern const std::string_view kQueryRewritePrompt;

// How many of the latest turns the rewrite model sees.
inline constexpr std::size_t kRewriteTurns = 4;

// "Conversation:\n" + one line per turn of the last four (each "User: " or
// "Assistant: " and its content cut to 200 characters, joined by line feeds)
// + "\nFollow-up: " + follow_up (not cut) + "\nStandalone question:".
std::string format_recent_turns(std::string_view follow_up, const std::vector<chat::ChatTurn>& turns);

}  // namespace kestro::llm
