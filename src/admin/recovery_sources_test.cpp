/*
 * Tests the replica filter on hand-built service records: first the address made for one service,
 * then which types survive a mixed map.
 */
#include "admin/recovery_sources.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace kestro::admin {
namespace {

// Builds a record whose full name is the instance plus the service type. Passing nullopt leaves
// the TXT key out, which the filter treats differently from an empty text. Addresses must be valid
// literals, since the parse result is dereferenced unchecked.
p2p::ResolvedService service(std::string instance, std::optional<std::string> type,
                             std::vector<std::string_view> addresses, std::uint16_t port) {
  p2p::ResolvedService s;
  s.service_type = std::string(p2p::kSyncServiceType);
  s.fullname = instance + "." + s.service_type;
  s.port = port;
  for (auto a : addresses) s.addresses.push_back(*p2p::IpAddress::parse(a));
  if (type) s.txt["type"] = *type;
  return s;
}

TEST(RecoverySources, ReplicaAddressesOnPort3002) {
  // An IPv6 address needs brackets to keep its colons apart from the port, and a service without
  // addresses falls back to loopback.
  const struct {
    std::vector<std::string_view> addresses;
    std::string_view address;
  } cases[] = {
      {{"10.0.0.2"}, "http://10.0.0.2:3002"},
      {{"fe80::1"}, "http://[fe80::1]:3002"},
      {{}, "http://127.0.0.1:3002"},
  };
  for (const auto& c : cases) {
    const auto entry = replica_recovery_source(service("r1", "replica", c.addresses, 3002));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(*entry, (ReplicaSourceEntry{"r1._kestro._tcp.local.", std::string(c.address), "r1._kestro._tcp.local."}));
  }
}

TEST(RecoverySources, OnlyReplicaTypesAreListed) {
  p2p::ServiceMap services;
  auto add = [&](p2p::ResolvedService s) { services.emplace(s.fullname, std::move(s)); };
  add(service("kestro-master", "master", {"10.0.0.1"}, 3002));
  add(service("node-a", std::nullopt, {"10.0.0.3"}, 47321));  // a workstation record
  add(service("r1", "replica", {"10.0.0.2"}, 3002));
  add(service("r2", "unknown", {}, 3002));
  add(service("r3", "", {"10.0.0.4"}, 3002));
  add(service("r4", "Replica", {"10.0.0.5"}, 3002));
  auto sources = collect_recovery_sources(services);
  std::vector<std::string> ids;
  for (const auto& s : sources) ids.push_back(s.id);
  // Sorted because the result follows the map's iteration order, which this test does not rely on.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"node-a._kestro._tcp.local.", "r1._kestro._tcp.local.",
                                           "r2._kestro._tcp.local."}));
  // The port comes from the record, so this entry must keep 47321 rather than 3002.
  for (const auto& s : sources) {
    if (s.id.starts_with("node-a")) {
      EXPECT_EQ(s.address, "http://10.0.0.3:47321");
    }
  }
  EXPECT_TRUE(collect_recovery_sources({}).empty());
}

}  // namespace
}  // namespace kestro::admin
