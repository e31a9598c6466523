// kestro_desktop: the hooks of the program's modes, then the shared entry.
#include "app/entry.h"
#include "app_core/headless.h"

namespace {

using kestro::app::ProgramContext;

kestro::app::StopWaiter stop_waiter(const ProgramContext& ctx) {
  const kestro::app::StopSignal& stop = ctx.stop;
  return {[&stop] { return stop.wait(); }, [&stop] { stop.request_stop(); }};
}

// The feature modules' command handlers and the start-up they need join
// here as they are built; until then every command answers "not found".
kestro::app::HeadlessHooks headless_hooks() { return {}; }

}  // namespace

int main(int argc, char** argv) {
  kestro::app::ProgramHooks hooks;
  hooks.serve = [](ProgramContext& ctx) {
    return kestro::app::run_serve(ctx.runtime, stop_waiter(ctx), headless_hooks());
  };
  hooks.invoke = [](ProgramContext& ctx) {
    return kestro::app::run_invoke(ctx.args, ctx.runtime, stop_waiter(ctx), headless_hooks());
  };
  // The crash reporter and the window shell are set here as their modules
  // join the program.
  return kestro::app::run_program(argc, argv, hooks);
}
