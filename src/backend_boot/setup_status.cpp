/*
 * Keeps one `SetupStatus` per application and publishes changes to it, storing before emitting so
 * that a query prompted by the event finds the new texts.
 */
#include "backend_boot/setup_status.h"

#include "base/json/record.h"

namespace kestro::backend_boot {

std::shared_ptr<SetupStatus> setup_status(const shell::AppHandle& app) {
  return app.state().get_or_create<SetupStatus>();
}

void emit_setup_status(const shell::AppHandle& app, SetupStatus& status, std::string_view phase,
                       std::string_view detail) {
  {
    // Released before `emit`, so a listener may take `mu` itself.
    std::lock_guard lock(status.mu);
    status.phase = phase;
    status.detail = detail;
  }
  json::Object payload;
  payload.append("phase", json::Value(std::string(phase)));
  payload.append("detail", json::Value(std::string(detail)));
  app.emit(kSetupStatusEvent, json::Value(std::move(payload)));
}

}  // namespace kestro::backend_boot
