// kestro_desktop: the hooks of the program's modes, then the shared entry.
#include "app/entry.h"
#include "app/wiring.h"
#include "app_core/headless.h"

namespace {

using kestro::app::ProgramContext;

kestro::app::StopWaiter stop_waiter(const ProgramContext& ctx) {
  const kestro::app::StopSignal& stop = ctx.stop;
  return {[&stop] { return stop.wait(); }, [&stop] { stop.request_stop(); }};
}

// The feature modules join through app/wiring.cpp.
kestro::app::HeadlessHooks headless_hooks() {
  kestro::app::HeadlessHooks hooks;
  hooks.register_commands = kestro::app::register_feature_commands;
  hooks.startup = kestro::app::run_feature_startup;
  hooks.exit_path = kestro::app::run_feature_exit;
  return hooks;
}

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
