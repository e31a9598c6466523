// A program that ends the way the window program does, for the exit tests:
//   backend_exit_fixture TIMEOUT_MS COMPANION
// starts COMPANION (a stand-in, given the argument "30") as the Ollama
// companion, prints its process id, waits for SIGINT or SIGTERM and runs the
// exit path with a prepare-exit time-out of TIMEOUT_MS.
#include <cstdio>
#include <string>

#include "app/entry.h"
#include "app_core/app_handle.h"
#include "backend/exit_path.h"
#include "base/log.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: backend_exit_fixture TIMEOUT_MS COMPANION\n", stderr);
    return 2;
  }
  kestro::app::StopSignal stop;  // before any thread starts
  if (auto logging = kestro::app::start_logging(kestro::app::log_dir()); !logging) {
    std::fprintf(stderr, "%s\n", logging.error().message.c_str());
    return 1;
  }
  kestro::Runtime runtime;
  kestro::app::AppHandle app(runtime);
  auto companion = kestro::platform::ChildProcess::spawn({.program = argv[2], .args = {"30"}});
  if (!companion) {
    std::fprintf(stderr, "%s\n", companion.error().message.c_str());
    return 1;
  }
  kestro::backend::companion_processes(app)->add(kestro::backend::kOllamaImage, *companion);
  std::printf("%d\n", companion->pid());
  std::fflush(stdout);

  stop.wait();
  kestro::log::info("kestro_desktop::main", "[main] stop signal received");
  kestro::backend::run_exit_path(
      app, {.prepare_exit_timeout = std::chrono::milliseconds(std::stoi(argv[1]))});
}
