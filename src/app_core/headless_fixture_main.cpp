// A program with the headless modes and a table of test handlers, so the
// tests can drive `serve` and `invoke` as separate processes.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_core/headless.h"

namespace {
using namespace kestro;
using namespace kestro::app;

// Calls of "vault_index_folder" with the path "gate:N" are held until N of
// them are in flight, then answered in reverse order of arrival.
struct Gate {
  // Guards waiting, since calls may arrive on several threads at once.
  std::mutex mu;
  // Kept in order of arrival; each path stays with its completion because the path is also the
  // answer.
  std::vector<std::pair<std::string, Completion>> waiting;
};

void register_test_commands(CommandRegistry& commands) {
  (void)commands.add("greet", [](const CommandCall& call) -> Reply {
    // The process id in the answer shows which process handled the call.
    return json::Value("Hello, " + call.text("name") + " from " + std::to_string(::getpid()));
  });
  (void)commands.add("vault_search", [](const CommandCall& call) -> Reply {
    // Three progress events, with steps 1 to 3, are emitted before the handler returns its answer.
    for (int step = 1; step <= 3; ++step) {
      json::Object payload;
      payload["query"] = json::Value(call.text("query"));
      payload["step"] = json::Value(step);
      call.app().emit("search-progress", json::Value(std::move(payload)));
    }
    return json::Value(json::Array{json::Value("hit")});
  });
  (void)commands.add("vault_clear_all", [](const CommandCall&) -> Reply {
    throw std::runtime_error("deliberate fault");
  });
  // The handler's copy of this pointer keeps the gate alive after this function returns.
  auto gate = std::make_shared<Gate>();
  (void)commands.add_async("vault_index_folder", [gate](CommandCall call, Completion done) {
    std::string path = call.text("path");
    // Takes the number after the colon: for "gate:3" the colon is at 4, so the text from 5 on
    // gives 3.
    std::size_t target = std::stoul(path.substr(path.find(':') + 1));
    std::vector<std::pair<std::string, Completion>> release;
    {
      std::lock_guard lock(gate->mu);
      gate->waiting.emplace_back(path, done);
      // With "gate:3" the first two calls return here unanswered and the third goes on to release
      // all three.
      if (gate->waiting.size() < target) return;
      // The swap empties the list under the lock, ready for another round, and lets the
      // completions run after the lock is released, so one that leads to a new call cannot block
      // on the gate.
      release.swap(gate->waiting);
    }
    for (auto it = release.rbegin(); it != release.rend(); ++it) it->second(json::Value(it->first));
  });
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before the Runtime is made: threads inherit the mask, so both signals stay pending
  // for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The first function waits for a stop signal and returns its number, trying again if sigwait
  // reports an error. The second ends that wait from inside the program by sending the process a
  // SIGTERM.
  StopWaiter stop{[&set] {
                    int sig = 0;
                    while (sigwait(&set, &sig) != 0) {
                    }
                    return sig;
                  },
                  [] { ::kill(::getpid(), SIGTERM); }};

  HeadlessHooks hooks;
  hooks.register_commands = register_test_commands;
  hooks.startup = [](const AppHandle& app, std::string_view command) -> Status {
    // Only the variable's presence counts, so even an empty value makes start-up fail.
    if (std::getenv("FIXTURE_STARTUP_FAILS")) return fail("start-up failed for the test");
    json::Object payload;
    payload["command"] = json::Value(command);
    app.emit("started", json::Value(std::move(payload)));
    return ok();
  };
  // Written to stderr, which keeps it apart from anything on stdout.
  hooks.exit_path = [](const AppHandle&) { std::fprintf(stderr, "exit path ran\n"); };

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return kExitUsage;
  std::string mode = args[0];
  // With the mode removed, run_invoke receives only the arguments that follow it.
  args.erase(args.begin());
  Runtime runtime(RuntimeOptions{.worker_threads = 4, .blocking_threads = 2});
  if (mode == "serve") return run_serve(runtime, stop, hooks);
  if (mode == "invoke") return run_invoke(args, runtime, stop, hooks);
  return kExitUsage;
}
