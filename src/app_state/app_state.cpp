/*
 * Makes a discovery state with its own newly allocated slot, map and flag.
 */
#include "app_state/app_state.h"

namespace kestro::app_state {

DiscoveryState new_discovery_state() { return DiscoveryState{}; }

}  // namespace kestro::app_state
