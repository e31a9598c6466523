/*
 * Keeps the updater's shared values behind separate mutexes and hands out copies, so a reader
 * never holds a reference into a value another thread is replacing. A status change made through
 * set_update_status is stored first and then emitted to the window. The commands registered at the
 * end read the status, read the last failure code and clear it, all on the UpdateState held by the
 * app.
 */
#include "update_bg/update_state.h"

namespace kestro::update_bg {

UpdateStatus UpdateState::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void UpdateState::set_status(UpdateStatus status) {
  std::lock_guard lock(status_mu_);
  status_ = std::move(status);
}

std::optional<PendingUpdate> UpdateState::pending() const {
  std::lock_guard lock(pending_mu_);
  return pending_;
}

void UpdateState::set_pending(std::optional<PendingUpdate> pending) {
  std::lock_guard lock(pending_mu_);
  pending_ = std::move(pending);
}

std::optional<std::int32_t> UpdateState::last_install_failure() const {
  std::lock_guard lock(failure_mu_);
  return last_install_failure_;
}

void UpdateState::set_last_install_failure(std::optional<std::int32_t> code) {
  std::lock_guard lock(failure_mu_);
  last_install_failure_ = code;
}

json::Value update_status_value(const UpdateStatus& status) {
  // Goes through the JSON text so that the event and the command answer share the form of the
  // status writer, with "state" ahead of the other keys. Text that did not parse would give a
  // default value instead of an error.
  auto parsed = json::parse_keeping_order(update_status_json(status));
  return parsed ? std::move(*parsed) : json::Value();
}

void set_update_status(const shell::AppHandle& app, const UpdateStatus& status) {
  // Stored before the emit, so a listener that reacts by calling update_status gets this status or
  // a later one.
  if (auto state = app.state().get<UpdateState>()) state->set_status(status);
  app.emit(kUpdateStatusEvent, update_status_value(status));
}

std::optional<PendingUpdate> get_pending_update(const UpdateState& state) { return state.pending(); }

void set_pending_update(UpdateState& state, std::optional<PendingUpdate> pending) {
  state.set_pending(std::move(pending));
}

Status register_update_state_commands(shell::CommandRegistry& registry) {
  const auto with_state = [] { return shell::HandlerOptions().state<UpdateState>("state"); };
  KESTRO_TRY_STATUS(registry.add(
      "update_status",
      [](const shell::CommandCall& call) -> shell::Reply {
        return update_status_value(call.state<UpdateState>().status());
      },
      with_state()));
  KESTRO_TRY_STATUS(registry.add(
      "update_install_failure",
      [](const shell::CommandCall& call) -> shell::Reply {
        auto code = call.state<UpdateState>().last_install_failure();
        // Only an empty optional becomes null; a stored code of 0 would be answered as 0.
        return code ? json::Value(*code) : json::Value();
      },
      with_state()));
  return registry.add(
      "dismiss_update_failure",
      [](const shell::CommandCall& call) -> shell::Reply {
        call.state<UpdateState>().set_last_install_failure(std::nullopt);
        return json::Value();
      },
      with_state());
}

}  // namespace kestro::update_bg
