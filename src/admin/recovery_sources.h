// The replicas among the discovered services from which the master role can
// be taken over. Pure over the map it is given; the caller holds the map's
// lock for the call and makes no request under it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "p2p/discovered_service.h"

namespace kestro::admin {

// One replica candidate: the service's full name as its id and its display
// name, and its base URL.
struct ReplicaSourceEntry {
  std::string id;
  std::string address;
  std::string display_name;
  friend bool operator==(const ReplicaSourceEntry&, const ReplicaSourceEntry&) = default;
};

// The entry for a service whose TXT "type" is absent, "replica" or "unknown";
// nullopt for any other type (a master, the empty text, ...).
std::optional<ReplicaSourceEntry> replica_recovery_source(const p2p::ResolvedService& service);

// The entries of every replica of the map, in the map's iteration order.
std::vector<ReplicaSourceEntry> collect_recovery_sources(const p2p::ServiceMap& services);

}  // namespace kestro::admin
