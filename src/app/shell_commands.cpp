#include "app/shell_commands.h"

#include "backend/local_secret.h"

namespace kestro::app {

std::string greeting(std::string_view name) {
  std::string text = "Hello, ";
  text += name;
  text += "! You are running KESTRO AI.";
  return text;
}

Status register_shell_commands(shell::CommandRegistry& registry) {
  KESTRO_TRY_STATUS(registry.add("greet", [](const shell::CommandCall& call) -> shell::Reply {
    return json::Value(greeting(call.text("name")));
  }));
  // The secret is answered to the front end and to the socket's own user
  // (the socket is 0600); it goes into no log line.
  return backend::register_local_secret_command(registry);
}

}  // namespace kestro::app
