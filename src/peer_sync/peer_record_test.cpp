/*
 * Checks which peers count as members of the own organisation and how a peer record is written as
 * JSON. The peer helper builds records with just a node id and a tag, all else unset, so the
 * filter is tried on tags alone.
 */
#include "peer_sync/peer_record.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace kestro::peer_sync {
namespace {

constexpr std::string_view kOwnTag = "0123456789abcdef0123456789abcdef";

PeerRecord peer(std::string node_id, std::string org_id) {
  return PeerRecord{std::move(node_id), std::move(org_id), std::nullopt, std::nullopt, std::nullopt, 0, false};
}

TEST(PeerRecord, OnlyPeersOfTheOwnOrganisation) {
  PeerMap peers;
  // Only a and c match: b has another tag, d an empty one, and e the same digits in upper case,
  // which a byte comparison refuses.
  for (auto p : {peer("a", std::string(kOwnTag)), peer("b", "ffffffffffffffffffffffffffffffff"),
                 peer("c", std::string(kOwnTag)), peer("d", ""), peer("e", "0123456789ABCDEF0123456789ABCDEF")}) {
    peers.emplace(p.node_id, p);
  }
  auto ids = collect_org_peer_ids(peers, kOwnTag);
  // The map has no order, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(collect_org_peer_ids({}, kOwnTag).empty());
}

TEST(PeerRecord, WrittenWithEveryKeyInOrder) {
  const PeerRecord discovered{
      "node-b", std::string(kOwnTag), "node-b._kestro._tcp.local.", "192.168.1.20", 47321, 1767225600, false};
  EXPECT_EQ(json::write(discovered), R"({"node_id":"node-b","org_id":"0123456789abcdef0123456789abcdef",)"
                                     R"("display_name":"node-b._kestro._tcp.local.","host_addr":"192.168.1.20",)"
                                     R"("port":47321,"last_seen_at":1767225600,"is_self":false})");
  auto self = peer("node-a", std::string(kOwnTag));
  self.is_self = true;
  // An unset optional is written as null and its key stays.
  EXPECT_EQ(json::write(self), R"({"node_id":"node-a","org_id":"0123456789abcdef0123456789abcdef",)"
                               R"("display_name":null,"host_addr":null,"port":null,"last_seen_at":0,"is_self":true})");
}

}  // namespace
}  // namespace kestro::peer_sync
