// The updater's shared record in the managed state: where the updater stands
// (pushed to the window as "update-status" at every change), the one
// verified installer waiting to be installed, and the exit code of the
// installation attempted before this start when it failed.
//
// Each field has its own short-held lock; none is held while another is
// taken, while an event is emitted or across a wait. A lock whose former
// holder died is used as it is (std::mutex has no poisoning).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/async_mutex.h"
#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"
#include "update_bg/update_status.h"

namespace kestro::update_bg {

inline constexpr std::string_view kUpdateStatusEvent = "update-status";

// The installer kept for installation.
struct PendingUpdate {
  std::string version;
  std::filesystem::path msi_path;
  std::array<std::uint8_t, 32> sha256{};
  friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};

class UpdateState {
 public:
  UpdateStatus status() const;
  void set_status(UpdateStatus status);

  std::optional<PendingUpdate> pending() const;
  void set_pending(std::optional<PendingUpdate> pending);

  std::optional<std::int32_t> last_install_failure() const;
  void set_last_install_failure(std::optional<std::int32_t> code);

  // Held for one whole update cycle (check, download, storing, every status
  // change of it), always waited for, never tried: cycles never interleave.
  // Taken before any of the short-held locks.
  AsyncMutex cycle_lock;

 private:
  mutable std::mutex status_mu_;
  UpdateStatus status_ = UpdateIdle{};
  mutable std::mutex pending_mu_;
  std::optional<PendingUpdate> pending_;
  mutable std::mutex failure_mu_;
  std::optional<std::int32_t> last_install_failure_;
};

// Stores the status in the registered UpdateState (when there is one), then
// emits "update-status" with it either way.
void set_update_status(const shell::AppHandle& app, const UpdateStatus& status);

std::optional<PendingUpdate> get_pending_update(const UpdateState& state);
void set_pending_update(UpdateState& state, std::optional<PendingUpdate> pending);

// The status as a JSON value, keys in order.
json::Value update_status_value(const UpdateStatus& status);

// update_status, update_install_failure and dismiss_update_failure
// (synchronous; they declare UpdateState).
Status register_update_state_commands(shell::CommandRegistry& registry);

}  // namespace kestro::update_bg
