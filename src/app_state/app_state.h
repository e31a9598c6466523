// The long-lived components of the question path that the start-up keeps in
// the managed state as AppState, and the other small states it registers.
// Slots whose component is not built yet stay empty; their owners fill them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "governor/governor.h"
#include "p2p/discovered_service.h"

namespace kestro::platform::mdns {
class Instance;
}
namespace kestro::query {
class QueryOrchestrator;
}
namespace kestro::spell {
class SpellCorrector;
}

namespace kestro::app_state {

// The multicast-DNS discovery state, each part shared and locked (handed to
// the discovery and heartbeat tasks): the daemon slot, the services map and
// whether this workstation registered the master record.
struct DaemonSlot {
  std::mutex mu;
  std::shared_ptr<platform::mdns::Instance> daemon;  // none until discovery starts one
  // The master record registered on the daemon: its port and the
  // organisation tag it carries (none while unpaired).
  std::optional<std::uint16_t> master_port;
  std::optional<std::string> master_tag;
};
struct ServicesMap {
  std::shared_mutex mu;
  p2p::ServiceMap services;  // filled by the browse loop, never emptied
};
struct DiscoveryState {
  std::shared_ptr<DaemonSlot> daemon = std::make_shared<DaemonSlot>();
  std::shared_ptr<ServicesMap> services = std::make_shared<ServicesMap>();
  // Set by a successful master registration; never cleared, never stored.
  std::shared_ptr<std::atomic<bool>> is_master = std::make_shared<std::atomic<bool>>(false);
};
DiscoveryState new_discovery_state();

// The query orchestrator, one holder at a time.
struct OrchestratorSlot {
  std::mutex mu;
  std::shared_ptr<query::QueryOrchestrator> orchestrator;  // none until built
};

struct AppState {
  std::shared_ptr<OrchestratorSlot> orchestrator = std::make_shared<OrchestratorSlot>();
  DiscoveryState discovery;
  governor::Governor governor = governor::build_governor();  // the vault session, none at start
  std::uint64_t context_token_budget = 0;
};

// The spell-corrector slot: empty until the start-up build fills it.
struct SpellCorrectorSlot {
  std::mutex mu;
  std::shared_ptr<spell::SpellCorrector> corrector;
};

}  // namespace kestro::app_state
