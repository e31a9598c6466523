/*
 * Picks out the node ids of peers in one organisation with a single pass over the map.
 */
#include "peer_sync/peer_record.h"

namespace kestro::peer_sync {

std::vector<std::string> collect_org_peer_ids(const PeerMap& peers, std::string_view own_tag) {
  std::vector<std::string> ids;
  for (const auto& entry : peers) {
    if (entry.second.org_id == own_tag) ids.push_back(entry.first);
  }
  return ids;
}

}  // namespace kestro::peer_sync
