/*
 * Registers the master record through the shared daemon slot, files what the browse loop resolves
 * in the shared services map, and picks the master from that map. The daemon's mutex guards the
 * slot together with the port and tag of the current record; the map has a reader/writer lock of
 * its own. The loop and the lookups use the same test for what counts as a master.
 */
#include "network/master_service.h"

#include "base/log.h"
#include "peer_sync/peer_sync_state.h"

namespace kestro::network {
namespace {

constexpr std::string_view kLogTarget = "network";

// An absent property equals no string, so a record without a tag does not count, and neither does
// any record while there is no running tag.
bool counts_as_master(const p2p::ResolvedService& s, const std::optional<std::string>& running_tag) {
  return running_tag && s.txt_property("type") == "master" && s.txt_property("tag") == *running_tag;
}

std::string master_fullname() { return std::string(kMasterInstance) + "." + std::string(p2p::kSyncServiceType); }

}  // namespace

std::optional<std::string> running_org_tag(const shell::AppHandle& app) {
  const auto sync = app.state().get<peer_sync::PeerSyncState>();
  if (!sync || !sync->running_tag) return std::nullopt;
  return sync->running_tag->copy();
}

Status register_master_service(app_state::DiscoveryState& discovery, std::uint16_t port,
                               std::optional<std::string> tag) {
  std::vector<std::pair<std::string, std::string>> txt = {{"version", std::string(kMasterVersion)}, {"type", "master"}};
  if (tag) txt.emplace_back("tag", *tag);
  // Built before anything is withdrawn: if this fails, the record already registered stays in
  // place.
  KESTRO_TRY(auto record,
             platform::mdns::build_service_record(std::string(p2p::kSyncServiceType), std::string(kMasterInstance),
                                                  std::string(kMasterHost), port, std::move(txt)));
  // Held until the new port and tag are noted, so other holders of the lock never see a record
  // half replaced; they wait as long as registration does.
  std::lock_guard lock(discovery.daemon->mu);
  auto& slot = *discovery.daemon;
  if (!slot.daemon) return fail(std::string(kDaemonNotInitialised));
  // Port and tag are cleared before the new attempt, so that after a failure the slot does not
  // claim a record already withdrawn.
  if (slot.master_port) {
    (void)slot.daemon->unregister_service(master_fullname());
    slot.master_port.reset();
    slot.master_tag.reset();
  }
  KESTRO_TRY_STATUS(slot.daemon->register_service(record));
  slot.master_port = port;
  slot.master_tag = std::move(tag);
  discovery.is_master->store(true);
  return ok();
}

Status register_master_service(const shell::AppHandle& app, std::uint16_t port) {
  const auto state = app.state().get<app_state::AppState>();
  if (!state) return fail(std::string(kDaemonNotInitialised));
  return register_master_service(state->discovery, port, running_org_tag(app));
}

// The locked scope ends before registration, which takes the same mutex. Two absent tags compare
// equal, so an untagged record is left alone while still unpaired.
Status refresh_master_tag(const shell::AppHandle& app) {
  const auto state = app.state().get<app_state::AppState>();
  if (!state) return ok();
  std::optional<std::uint16_t> port;
  const auto tag = running_org_tag(app);
  {
    std::lock_guard lock(state->discovery.daemon->mu);
    if (!state->discovery.daemon->master_port || state->discovery.daemon->master_tag == tag) return ok();
    port = state->discovery.daemon->master_port;
  }
  log::info(kLogTarget, "[mDNS] registering the master record again with the running organisation tag");
  return register_master_service(state->discovery, *port, tag);
}

// Keeps a pointer to the best entry so far and copies only the winner, so the caller can release
// the map's lock and still use the result.
std::optional<std::pair<std::string, p2p::ResolvedService>> find_master_service(
    const p2p::ServiceMap& services, const std::optional<std::string>& running_tag) {
  const std::pair<const std::string, p2p::ResolvedService>* best = nullptr;
  for (const auto& entry : services) {
    if (!counts_as_master(entry.second, running_tag)) continue;
    // std::string compares as unsigned bytes, a proper prefix first.
    if (best == nullptr || entry.first < best->first) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return std::make_pair(best->first, best->second);
}

std::optional<std::string> find_master_url(const app_state::DiscoveryState& discovery,
                                           const std::optional<std::string>& running_tag) {
  std::optional<std::pair<std::string, p2p::ResolvedService>> master;
  {
    std::shared_lock lock(discovery.services->mu);
    master = find_master_service(discovery.services->services, running_tag);
  }
  if (!master) return std::nullopt;
  return p2p::service_base_url(master->second);
}

std::optional<std::string> find_master_url(const shell::AppHandle& app) {
  const auto state = app.state().get<app_state::AppState>();
  if (!state) return std::nullopt;
  return find_master_url(state->discovery, running_org_tag(app));
}

json::Value node_discovered_payload(const p2p::ResolvedService& service) {
  json::Array addresses;
  for (auto& a : p2p::collect_ip_address_strings(service.addresses)) addresses.emplace_back(std::move(a));
  json::Object payload;
  payload.append("name", service.fullname);
  payload.append("port", service.port);
  payload.append("addresses", std::move(addresses));
  // Only an absent property becomes "unknown"; an empty value stays empty.
  payload.append("type", std::string(service.txt_property("type").value_or("unknown")));
  return payload;
}

void browse_master_services(const shell::AppHandle& app, const Channel<platform::mdns::BrowseEvent>& events,
                            const std::shared_ptr<app_state::ServicesMap>& services, const ReplayStarter& replay,
                            const std::function<std::optional<std::string>()>& running_tag) {
  while (auto event = events.receive()) {
    const auto* resolved = std::get_if<platform::mdns::ServiceResolved>(&*event);
    if (resolved == nullptr) continue;
    const p2p::ResolvedService& service = resolved->service;
    std::optional<std::string> replay_url;
    // The tag is asked for anew at each resolution with an address, so a pairing changed meanwhile
    // counts from the next one.
    if (!service.addresses.empty() && counts_as_master(service, running_tag())) {
      replay_url = p2p::service_base_url(service);
    }
    {
      std::unique_lock lock(services->mu);
      services->services.insert_or_assign(service.fullname, service);
    }
    // Sent after the map is updated and unlocked, so a receiver can look the service up at once.
    app.emit(kNodeDiscoveredEvent, node_discovered_payload(service));
    if (replay_url && replay) replay(app, *replay_url);
  }
}

}  // namespace kestro::network
