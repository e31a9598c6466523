// The peer-sync state that the LAN replication side shares: this
// workstation's node id, the organisation tags, the sync status shown to the
// user, the workstations discovered on the network and the time of the last
// successful push. Built once at start-up and kept in the managed state.
//
// Every field but the node id is its own shared lock, so a task can be
// handed one field alone. Locks are held only to copy a value in or out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/json/record.h"
#include "base/result.h"
#include "peer_sync/peer_record.h"
#include "shell/dispatch.h"

namespace kestro::peer_sync {

// A value behind its own lock, shared by reference.
template <class T>
struct Locked {
  std::mutex mu;
  T value{};

  T copy() {
    std::lock_guard lock(mu);
    return value;
  }
  void set(T v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
};

struct SyncDisabled {
  friend bool operator==(const SyncDisabled&, const SyncDisabled&) = default;
};
struct SyncInitialising {
  friend bool operator==(const SyncInitialising&, const SyncInitialising&) = default;
};
struct SyncAlone {
  std::string node_id;
  friend bool operator==(const SyncAlone&, const SyncAlone&) = default;
};
struct SyncSynced {
  std::string node_id;
  std::uint64_t peer_count = 0;
  std::optional<std::int64_t> last_sync_at;  // Unix seconds
  friend bool operator==(const SyncSynced&, const SyncSynced&) = default;
};
struct SyncError {
  std::string node_id;
  std::string reason;
  friend bool operator==(const SyncError&, const SyncError&) = default;
};

using SyncStatus = std::variant<SyncDisabled, SyncInitialising, SyncAlone, SyncSynced, SyncError>;

// {"status": tag, then the variant's fields in order}.
json::Value sync_status_json(const SyncStatus& status);

struct PeerSyncState {
  std::string node_id;  // fixed for the run; read without a lock
  std::shared_ptr<Locked<std::optional<std::string>>> task_tag;
  std::shared_ptr<Locked<SyncStatus>> status;
  std::shared_ptr<Locked<PeerMap>> peers;
  std::shared_ptr<Locked<std::optional<std::int64_t>>> last_sync_at;
  std::shared_ptr<Locked<std::optional<std::string>>> running_tag;
};

// The start value: status disabled, no tags, no peers, no push yet.
PeerSyncState init_peer_sync_state(std::string node_id);

// The status, with a "synced" status's last push read fresh.
SyncStatus get_sync_status(const PeerSyncState& state);
// Copies of the known peers, in the map's order.
std::vector<PeerRecord> get_sync_peers(const PeerSyncState& state);

// get_node_id, get_sync_peers and get_sync_status (synchronous; they
// declare PeerSyncState).
Status register_peer_sync_commands(shell::CommandRegistry& registry);

}  // namespace kestro::peer_sync
