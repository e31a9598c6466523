// The UI command `embed_document` and the start-up warm-up of the embedding
// service: what the program's shell wires in at start-up.
#pragma once

#include <string_view>

#include "base/result.h"

namespace kestro::shell {
class AppHandle;
class CommandCall;
class Completion;
class CommandRegistry;
}  // namespace kestro::shell

namespace kestro::onnx_embed {

inline constexpr std::string_view kEmbedDocumentCommand = "embed_document";

// Answers the embedding of the argument `text` as a JSON array of 384
// numbers, or the error text of embed_text_onnx. Touches no database.
void embed_document(shell::CommandCall call, shell::Completion done);

// Registers embed_document.
Status register_commands(shell::CommandRegistry& registry);

// Starts init_local_embedder as a background task and returns at once.
void start_local_embedder(const shell::AppHandle& app);

}  // namespace kestro::onnx_embed
