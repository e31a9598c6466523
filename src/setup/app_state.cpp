/*
 * Builds a discovery state with each field at its default.
 */
#include "setup/app_state.h"

namespace kestro::setup {

DiscoveryState new_discovery_state() { return DiscoveryState{}; }

}  // namespace kestro::setup
