/*
 * Builds the hooks for the program's three modes out of one ProgramSetup. Serve, invoke and the
 * window start from the same HeadlessHooks, which register the commands, run the setup sequence
 * and name the exit path. The window mode is a serve with a foreground: it builds its context and
 * opens the display first, swaps in a startup step that also registers the window's services, and
 * hands run_serve a callback that runs the window. A stop signal reaches that window as a task
 * posted to the main thread.
 */
#include "app/program.h"

#include <cstdio>
#include <thread>

#include "app/command_line.h"
#include "app/setup.h"
#include "app/wiring.h"
#include "backend/exit_path.h"
#include "base/log.h"
#include "platform/linux/desktop_services.h"
#include "shell/headless.h"
#include "window/app_context.h"
#include "window/gtk_dialogs.h"
#include "window/window.h"

namespace kestro::app {
namespace {

shell::StopWaiter stop_waiter(const ProgramContext& ctx) {
  // The lambdas capture the StopSignal itself, not this local reference, so they stay valid after
  // the return for as long as ctx lives.
  const StopSignal& stop = ctx.stop;
  return {[&stop] { return stop.wait(); }, [&stop] { stop.request_stop(); }};
}

// The feature modules join through app/wiring.cpp.
shell::HeadlessHooks headless_hooks(const ProgramSetup& setup) {
  shell::HeadlessHooks hooks;
  hooks.register_commands = [extra = setup.extra_commands](shell::CommandRegistry& registry) {
    register_feature_commands(registry);
    if (extra) extra(registry);
  };
  hooks.startup = [](const shell::AppHandle& app, std::string_view command) { return run_setup(app, command); };
  hooks.exit_path = run_feature_exit;
  return hooks;
}

// A second start of the program while the window is open: the window gets
// the keyboard focus, then comes out of the minimised state. The second
// copy's arguments and working folder change nothing.
bool focus_existing_instance(const std::vector<std::string>& /*args*/, const std::string& /*cwd*/) {
  if (!window::focus_main_window()) return false;
  window::restore_main_window();
  log::info("kestro_desktop::main", "[main] another start brought the window to the front");
  return true;
}

int run_window_mode(ProgramContext& ctx, const ProgramSetup& setup) {
  window::WindowOptions options;
  for (const std::string& arg : ctx.args) {
    // An argument other than the flag ends the mode before anything is built; repeating the flag
    // changes nothing.
    if (arg == kAutomationFlag) {
      options.automation = true;
    } else {
      std::fprintf(stderr, "%s\n", kUsageLine);
      return shell::kExitUsage;
    }
  }
  // The configuration is built before anything else, on a thread of its own.
  auto context = app_config::build_app_context_on_thread(setup.front_end);
  if (!context) {
    std::fprintf(stderr, "kestro_desktop: building the application context failed: %s\n",
                 context.error().message.c_str());
    log::error("kestro_desktop::main", "[main] building the application context failed: {}", context.error().message);
    // The process ends through std::_Exit, which runs no destructors or exit handlers, so the log
    // and stderr are flushed by hand first.
    log::flush(std::chrono::seconds(1));
    std::fflush(stderr);
    std::_Exit(app_config::kContextFailureStatus);
  }
  // Tried before run_serve, so a missing display ends the mode before the setup sequence has
  // opened the database or started a task.
  if (!window::open_display()) {
    std::fprintf(stderr,
                 "kestro_desktop: cannot open the display for the window; "
                 "run `kestro_desktop serve` to serve commands without a window\n");
    return shell::kExitFailed;
  }

  shell::HeadlessHooks hooks = headless_hooks(setup);
  // The shell's services: the page's plugins use them, and so may the core.
  window::WindowServices services{window::make_gtk_dialogs(),
                                  platform::make_dbus_notifier(ctx.runtime, std::string(app_config::kProductName)),
                                  platform::make_default_handler_launcher()};
  hooks.startup = [services, stand_ins = setup.stand_ins](const shell::AppHandle& app, std::string_view command) {
    if (stand_ins) stand_ins(app.state());
    app.state().manage<platform::Dialogs>(services.dialogs);
    app.state().manage<platform::Notifier>(services.notifier);
    app.state().manage<platform::UriLauncher>(services.launcher);
    SetupHooks setup_hooks;
    // The focus attempts fire from the runtime's timer, so the call is posted to the main thread.
    setup_hooks.focus_main_window = [] { window::post_to_main_thread([] { window::focus_main_window(); }); };
    return run_setup(app, command, setup_hooks);
  };
  shell::ServeForeground foreground;
  foreground.post = window::post_to_main_thread;
  foreground.second_start = focus_existing_instance;
  foreground.args = ctx.args;
  foreground.run = [&](const shell::AppHandle& app) {
    // SIGINT and SIGTERM close the window as its close request does.
    std::thread([&ctx, app] {
      ctx.stop.wait();
      window::post_to_main_thread([app] { backend::run_exit_path(app); });
    }).detach();
    return window::run_window(app, *context, options, services);
  };
  return shell::run_serve(ctx.runtime, stop_waiter(ctx), hooks, {}, &foreground);
}

}  // namespace

// Each mode's lambda keeps its own copy of setup, but front_end is a reference inside it, so the
// AssetData has to outlive the hooks.
ProgramHooks program_hooks(ProgramSetup setup) {
  ProgramHooks hooks;
  hooks.serve = [setup](ProgramContext& ctx) {
    return shell::run_serve(ctx.runtime, stop_waiter(ctx), headless_hooks(setup));
  };
  hooks.invoke = [setup](ProgramContext& ctx) {
    return shell::run_invoke(ctx.args, ctx.runtime, stop_waiter(ctx), headless_hooks(setup));
  };
  hooks.run_shell = [setup](ProgramContext& ctx) { return run_window_mode(ctx, setup); };
  return hooks;
}

}  // namespace kestro::app
