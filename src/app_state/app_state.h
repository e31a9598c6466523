// The long-lived components of the question path that the start-up keeps in
// the managed state as AppState, and the other small states it registers.
// Slots whose component is not built yet stay empty; their owners fill them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "governor/governor.h"

namespace kestro::query {
class QueryOrchestrator;
}
namespace kestro::spell {
class SpellCorrector;
}

namespace kestro::app_state {

// The multicast-DNS discovery state: the daemon slot and the services map,
// each shared and locked (handed to the discovery and heartbeat tasks), and
// a counter that starts at zero.
struct DaemonSlot {
  std::mutex mu;
  std::shared_ptr<void> daemon;  // none until discovery starts one
};
struct ServicesMap {
  std::mutex mu;
  std::shared_ptr<void> services;  // none until discovery records one
};
struct DiscoveryState {
  std::shared_ptr<DaemonSlot> daemon = std::make_shared<DaemonSlot>();
  std::shared_ptr<ServicesMap> services = std::make_shared<ServicesMap>();
  std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(0);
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
