/*
 * Passes the command's `text` argument to the embedding service kept for the application and
 * answers from its callback, with the error or the vector as JSON; the warm-up posts that same
 * service's initialisation to the runtime.
 */
#include "core/vault-engine/embed_document.h"

#include <utility>

#include "base/json/record.h"
#include "core/vault-engine/onnx_embed.h"
#include "shell/dispatch.h"

namespace kestro::onnx_embed {

void embed_document(shell::CommandCall call, shell::Completion done) {
  model_of(call.app())->embed_text_onnx(call.text("text"), [done](Result<Embedding> embedding) {
    if (!embedding) {
      done(fail(std::move(embedding).error()));
      return;
    }
    // Written in the shortest form that reads back as the same float.
    done(json::to_value(*embedding));
  });
}

Status register_commands(shell::CommandRegistry& registry) {
  return registry.add_async(kEmbedDocumentCommand, embed_document);
}

void start_local_embedder(const shell::AppHandle& app) {
  auto model = model_of(app);
  app.runtime().post([model] { model->init_local_embedder(); });
}

}  // namespace kestro::onnx_embed
