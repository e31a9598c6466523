// The master workstation on multicast DNS: registering the master record,
// the browse loop that keeps every resolved service of the sync type and
// tells the window about each one, and the choice of the master among them.
//
// A master counts only when its record carries the organisation tag of the
// LAN sync running here: the record is public, so any host could otherwise
// decide where this workstation replays its queued operations, and masters
// of two organisations share one name. Without a running tag (unpaired) no
// record counts. Any thread but a runtime task thread (registration waits
// for the probes; the browse loop waits for events).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_state/app_state.h"
#include "base/json/value.h"
#include "base/result.h"
#include "base/runtime.h"
#include "p2p/discovered_service.h"
#include "platform/mdns/mdns.h"
#include "shell/app_handle.h"

namespace kestro::network {

inline constexpr std::string_view kMasterInstance = "kestro-master";
inline constexpr std::string_view kMasterHost = "kestro-master.local.";
inline constexpr std::uint16_t kMasterPort = 3002;
inline constexpr std::string_view kMasterVersion = "2.0.0";
inline constexpr std::string_view kNodeDiscoveredEvent = "node-discovered";
inline constexpr std::string_view kDaemonNotInitialised = "mDNS daemon not yet initialised";

// The organisation tag of the LAN sync running here, none while unpaired.
std::optional<std::string> running_org_tag(const shell::AppHandle& app);

// Publishes the master record on `port` with TXT "version", "type" and,
// when there is one, "tag" = `tag`; a record this daemon registered before
// is withdrawn first. Sets is_master on success (while the daemon's lock is
// held). Fails with the layer's text, or kDaemonNotInitialised.
Status register_master_service(app_state::DiscoveryState& discovery, std::uint16_t port,
                               std::optional<std::string> tag);
// The same with AppState and the running tag, as the master-role commands
// call it.
Status register_master_service(const shell::AppHandle& app, std::uint16_t port);

// Registers the master record again when the running tag is not the one it
// carries (the sync started, or the pairing changed). Nothing to do when
// this workstation has not registered it.
Status refresh_master_tag(const shell::AppHandle& app);

// Of the entries whose TXT "type" is "master" and whose "tag" equals
// `running_tag`, the one whose full name sorts lowest byte by byte.
std::optional<std::pair<std::string, p2p::ResolvedService>> find_master_service(
    const p2p::ServiceMap& services, const std::optional<std::string>& running_tag);

// The base URL of the chosen master (127.0.0.1 when its record has no
// address), or none.
std::optional<std::string> find_master_url(const app_state::DiscoveryState& discovery,
                                           const std::optional<std::string>& running_tag);
std::optional<std::string> find_master_url(const shell::AppHandle& app);

// The payload of "node-discovered" for one resolved record.
json::Value node_discovered_payload(const p2p::ResolvedService& service);

// Starts the replay of the offline queue to a master's base URL; not waited
// for. Filled by the heartbeat's side of the program.
using ReplayStarter = std::function<void(const shell::AppHandle& app, std::string master_url)>;
struct MasterReplayHook {
  ReplayStarter replay_on_master_discovery;
};

// Until `events` closes: every resolved record is stored under its full
// name, reported as "node-discovered", and a master of the running tag with
// an address starts `replay`. Removals and other events change nothing.
void browse_master_services(const shell::AppHandle& app, const Channel<platform::mdns::BrowseEvent>& events,
                            const std::shared_ptr<app_state::ServicesMap>& services, const ReplayStarter& replay,
                            const std::function<std::optional<std::string>()>& running_tag);

}  // namespace kestro::network
