/*
 * Answers how alike two texts are: both are embedded at once, the calling thread waits for the two
 * vectors, and their cosine goes out as a JSON number. The command is registered to run blocking
 * because of that wait.
 */
#include "intent_memory/intent_commands.h"

#include <cmath>
#include <cstdlib>
#include <future>
#include <string>

#include "intent_memory/intent_rows.h"
#include "intent_memory/ollama_embed.h"
#include "net/http_client.h"

namespace kestro::intent_memory {

// Widening 0.1f directly would give 0.10000000149011612; going through the text "0.1" gives the
// double that prints as 0.1.
json::Value similarity_value(float similarity) {
  if (!std::isfinite(similarity)) return json::Value();
  // The double nearest to the float's shortest decimal writes back as that
  // decimal.
  return json::Value(std::strtod(json::format_f32(similarity).c_str(), nullptr));
}

json::Value query_pair_similarity(const shell::AppHandle& app, std::string_view a, std::string_view b) {
  net::HttpClient client(net::HttpClientOptions{.scheduler = &app.runtime().scheduler()});
  std::promise<std::optional<Embedding>> first;
  std::promise<std::optional<Embedding>> second;
  auto va = first.get_future();
  auto vb = second.get_future();
  embed_with_ollama(client, a, [&first](std::optional<Embedding> v) { first.set_value(std::move(v)); });
  embed_with_ollama(client, b, [&second](std::optional<Embedding> v) { second.set_value(std::move(v)); });
  // The callbacks write to promises on this stack, so both futures are waited for before either
  // result is looked at. Returning after a failed first one would leave the second callback with a
  // dead promise.
  const auto ea = va.get();
  const auto eb = vb.get();
  if (!ea || !eb) return json::Value();
  return similarity_value(cosine_similarity(*ea, *eb));
}

Status register_intent_memory_commands(shell::CommandRegistry& registry) {
  return registry.add(
      "query_pair_similarity",
      [](const shell::CommandCall& call) -> shell::Reply {
        return query_pair_similarity(call.app(), call.text("a"), call.text("b"));
      },
      shell::HandlerOptions().run_blocking());
}

}  // namespace kestro::intent_memory
