/*
 * Sets up the shared peer-sync state, takes snapshots of it and answers three shell commands from
 * them. A copy of PeerSyncState points to the same locks, so a change made through one copy is
 * seen through the others. The command handlers fetch the managed state, and for the status and
 * the peers they turn the copied result into JSON after the locks are let go.
 */
#include "peer_sync/peer_sync_state.h"

#include <type_traits>

namespace kestro::peer_sync {

json::Value sync_status_json(const SyncStatus& status) {
  json::Object o;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SyncDisabled>) {
          o.append("status", json::Value("disabled"));
        } else if constexpr (std::is_same_v<S, SyncInitialising>) {
          o.append("status", json::Value("initialising"));
        } else if constexpr (std::is_same_v<S, SyncAlone>) {
          o.append("status", json::Value("alone"));
          o.append("node_id", json::Value(s.node_id));
        } else if constexpr (std::is_same_v<S, SyncSynced>) {
          o.append("status", json::Value("synced"));
          o.append("node_id", json::Value(s.node_id));
          o.append("peer_count", json::Value(s.peer_count));
          // No push yet is written as null, so a synced status has this key either way.
          o.append("last_sync_at", s.last_sync_at ? json::Value(*s.last_sync_at) : json::Value());
        } else {
          // A new alternative in SyncStatus without a branch above stops the build here instead of
          // being written as an error.
          static_assert(std::is_same_v<S, SyncError>);
          o.append("status", json::Value("error"));
          o.append("node_id", json::Value(s.node_id));
          o.append("reason", json::Value(s.reason));
        }
      },
      status);
  return json::Value(std::move(o));
}

PeerSyncState init_peer_sync_state(std::string node_id) {
  PeerSyncState state;
  state.node_id = std::move(node_id);
  state.task_tag = std::make_shared<Locked<std::optional<std::string>>>();
  // A value-initialised variant holds its first alternative, so the start status is SyncDisabled
  // just as long as that type stays first in SyncStatus.
  state.status = std::make_shared<Locked<SyncStatus>>();
  state.peers = std::make_shared<Locked<PeerMap>>();
  state.last_sync_at = std::make_shared<Locked<std::optional<std::int64_t>>>();
  state.running_tag = std::make_shared<Locked<std::optional<std::string>>>();
  return state;
}

SyncStatus get_sync_status(const PeerSyncState& state) {
  // The two locks are taken one after the other, not together, so status and push time may come
  // from different moments.
  SyncStatus status = state.status->copy();
  // A push that succeeded after the status was set shows at once.
  if (auto* synced = std::get_if<SyncSynced>(&status)) synced->last_sync_at = state.last_sync_at->copy();
  return status;
}

std::vector<PeerRecord> get_sync_peers(const PeerSyncState& state) {
  // Held for the whole loop, since another task may change the map; the caller gets copies and
  // needs no lock.
  std::lock_guard lock(state.peers->mu);
  std::vector<PeerRecord> out;
  out.reserve(state.peers->value.size());
  for (const auto& [id, peer] : state.peers->value) out.push_back(peer);
  return out;
}

Status register_peer_sync_commands(shell::CommandRegistry& registry) {
  const auto with_state = [] { return shell::HandlerOptions().state<PeerSyncState>("state"); };
  KESTRO_TRY_STATUS(registry.add(
      "get_node_id",
      [](const shell::CommandCall& call) -> shell::Reply { return json::Value(call.state<PeerSyncState>().node_id); },
      with_state()));
  KESTRO_TRY_STATUS(registry.add(
      "get_sync_peers",
      [](const shell::CommandCall& call) -> shell::Reply {
        return json::to_value(get_sync_peers(call.state<PeerSyncState>()));
      },
      with_state()));
  return registry.add(
      "get_sync_status",
      [](const shell::CommandCall& call) -> shell::Reply {
        return sync_status_json(get_sync_status(call.state<PeerSyncState>()));
      },
      with_state());
}

}  // namespace kestro::peer_sync
