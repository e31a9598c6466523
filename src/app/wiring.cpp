#include "app/wiring.h"

#include "base/log.h"
#include "gpu/gpu_commands.h"

namespace kestro::app {
namespace {

void must(Status status, std::string_view what) {
  if (!status) log::error("kestro_desktop::main", "[main] {} not registered: {}", what, status.error().message);
}

}  // namespace

void register_feature_commands(CommandRegistry& registry) {
  must(gpu::register_gpu_commands(registry), "graphics commands");
}

Status run_feature_startup(const AppHandle& app, std::string_view command) {
  (void)app;
  (void)command;
  return ok();
}

void run_feature_exit(const AppHandle& app) { (void)app; }

}  // namespace kestro::app
