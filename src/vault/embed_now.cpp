/*
 * Keeps one atomic switch in the application's managed state and tells whether vault work is still
 * waiting for the user to be away. Both commands end in the same status read, which takes the flag
 * and the idle time afresh.
 */
#include "vault/embed_now.h"

#include "platform/idle_time.h"

namespace kestro::vault {
namespace {

struct EmbedNowFlag {
  std::atomic<bool> on{false};
};

}  // namespace

std::optional<platform::LastInput> read_last_input(const shell::AppHandle& app) {
  auto reader = app.state().get_or_create<platform::LastInputReader>(
      [] { return std::make_shared<platform::LastInputReader>(platform::LastInputReader{platform::read_last_input}); });
  return reader->read ? reader->read() : std::nullopt;
}

std::atomic<bool>& embed_now_flag(const shell::AppHandle& app) {
  // The cell lives as long as the managed state, which outlives every caller.
  return app.state().get_or_create<EmbedNowFlag>()->on;
}

EmbedNowStatus vault_embed_status(const shell::AppHandle& app) {
  std::atomic<bool>& flag = embed_now_flag(app);
  EmbedNowStatus status;
  status.embed_now = flag.load();
  if (auto input = read_last_input(app)) {
    // The bound is exclusive: 119999 ms of idle time still waits, 120000 ms does not. A set switch
    // ends the waiting whatever the idle time.
    status.waiting_for_away = platform::idle_ms(*input) < kActiveWithinMs && !flag.load();
  }
  return status;
}

EmbedNowStatus vault_embed_now(const shell::AppHandle& app, bool on) {
  // Stored before the event goes out, so a listener that asks for the status on hearing it finds
  // the new value.
  embed_now_flag(app).exchange(on);
  json::Object payload;
  payload.append("on", json::Value(on));
  app.emit(kEmbedNowEvent, json::Value(std::move(payload)));
  return vault_embed_status(app);
}

Status register_embed_now_commands(shell::CommandRegistry& registry) {
  KESTRO_TRY_STATUS(registry.add("vault_embed_status", [](const shell::CommandCall& call) -> shell::Reply {
    return json::to_value(vault_embed_status(call.app()));
  }));
  return registry.add("vault_embed_now", [](const shell::CommandCall& call) -> shell::Reply {
    return json::to_value(vault_embed_now(call.app(), call.boolean("on")));
  });
}

}  // namespace kestro::vault
