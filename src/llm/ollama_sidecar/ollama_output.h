// The Ollama server's output lines as log records: each captured line is
// logged as "[OLLAMA] <line>" at a level read from its content, so crashes,
// failed requests and stalled downloads stand out while routine chatter stays
// at debug. Pure apart from the log record; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/log.h"

namespace kestro::llm {

inline constexpr std::string_view kOllamaSidecarTarget = "kestro_desktop::llm::ollama_sidecar";

// The level one output line is logged at (the line's bytes, without judging
// their encoding first).
log::Level ollama_line_level(std::string_view line);

// The value of the first " msg=" of a structured log line: a quoted value up
// to the next unescaped double quote (escapes left as they stand) or the end,
// an unquoted one up to the first blank or the end; "" without " msg=".
std::string ollama_log_message(std::string_view line);

// Logs one output line (invalid UTF-8 replaced, trailing white space removed)
// as "[OLLAMA] <line>" under the sidecar target.
void log_ollama_line(std::string_view line);

}  // namespace kestro::llm
