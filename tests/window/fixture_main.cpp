// The program built with the fixture front end and two test commands:
//   emit_numbered_events {count}  emits "numbered" {n: 0…count-1} as a task,
//                                 then answers count;
//   emit_calls                    answers how often emit_numbered_events ran.
#include <atomic>
#include <memory>

#include "app/entry.h"
#include "app/program.h"

namespace {

using namespace kestro;

void register_test_commands(shell::CommandRegistry& registry) {
  static std::atomic<int> calls{0};
  static const shell::ArgDecl kCount[] = {{"count", shell::ArgKind::kInteger}};
  (void)registry.add_async(shell::CommandDef{"emit_numbered_events", {kCount[0]}},
                           [](shell::CommandCall call, shell::Completion done) {
                             calls.fetch_add(1);
                             const std::int64_t count = call.integer("count");
                             for (std::int64_t n = 0; n < count; ++n) {
                               json::Object payload;
                               payload["n"] = json::Value(n);
                               call.app().emit("numbered", json::Value(std::move(payload)));
                             }
                             done(json::Value(count));
                           });
  (void)registry.add(shell::CommandDef{"emit_calls", {}, true},
                     [](const shell::CommandCall&) -> shell::Reply { return json::Value(calls.load()); });
}

}  // namespace

int main(int argc, char** argv) {
  return app::run_program(argc, argv,
                          app::program_hooks({app_config::compiled_front_end(), register_test_commands, {}}));
}
