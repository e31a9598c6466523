// The workstations that the peer-sync task has discovered on the local
// network. Plain values; the peers map is guarded by its owner's lock, which
// the caller of collect_org_peer_ids holds for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/record.h"

namespace kestro::peer_sync {

// One workstation as stored in sync_peers and held in the peers map.
struct PeerRecord {
  std::string node_id;
  std::string org_id;  // the organisation tag it advertised
  std::optional<std::string> display_name;
  std::optional<std::string> host_addr;
  std::optional<std::uint16_t> port;
  std::int64_t last_seen_at = 0;  // Unix seconds
  bool is_self = false;
  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

constexpr auto json_fields(json::Tag<PeerRecord>) {
  using P = PeerRecord;
  return json::record<P>("PeerRecord", json::field("node_id", &P::node_id), json::field("org_id", &P::org_id),
                         json::field("display_name", &P::display_name), json::field("host_addr", &P::host_addr),
                         json::field("port", &P::port), json::field("last_seen_at", &P::last_seen_at),
                         json::field("is_self", &P::is_self));
}

// Node id -> peer; no order.
using PeerMap = std::unordered_map<std::string, PeerRecord>;

// The node ids of the peers whose organisation tag is byte-equal to
// `own_tag`, in the map's iteration order.
std::vector<std::string> collect_org_peer_ids(const PeerMap& peers, std::string_view own_tag);

}  // namespace kestro::peer_sync
