/*
 * Narrows the discovered services to replica candidates: one function judges a single service, the
 * other applies it to the whole map.
 */
#include "admin/recovery_sources.h"

namespace kestro::admin {

std::optional<ReplicaSourceEntry> replica_recovery_source(const p2p::ResolvedService& service) {
  const auto type = service.txt_property("type");
  // The comparison is case-sensitive, and a present but empty type is refused, unlike an absent
  // one.
  if (type && *type != "replica" && *type != "unknown") return std::nullopt;
  return ReplicaSourceEntry{service.fullname, p2p::service_base_url(service), service.fullname};
}

std::vector<ReplicaSourceEntry> collect_recovery_sources(const p2p::ServiceMap& services) {
  std::vector<ReplicaSourceEntry> out;
  for (const auto& entry : services) {
    if (auto source = replica_recovery_source(entry.second)) out.push_back(std::move(*source));
  }
  return out;
}

}  // namespace kestro::admin
