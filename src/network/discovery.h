// The discovery task of the start-up: it creates the multicast-DNS daemon
// on the blocking pool, puts it in the daemon slot, browses the sync
// service type and runs the master browse loop on the blocking pool. Its
// three failures go to standard error only, never to the log, and leave the
// rest of the program running.
#pragma once

#include "app_state/app_state.h"
#include "network/master_service.h"
#include "platform/mdns/mdns.h"
#include "shell/app_handle.h"

namespace kestro::network {

inline constexpr std::string_view kDaemonInitFailed = "[mDNS] daemon init failed: ";
inline constexpr std::string_view kDaemonThreadPanicked = "[mDNS] daemon thread panicked: ";
inline constexpr std::string_view kBrowseFailed = "[mDNS] browse failed after daemon init";

// Started once by the setup; returns at once. The daemon is shut down when
// the runtime begins to stop, which closes the browse loop's stream. The
// replay hook is read from the managed state (MasterReplayHook) at each
// master resolution.
// `ended`, when given, runs once the task is over (a failure reported, or
// the browse loop returned).
void start_mdns_discovery(const shell::AppHandle& app, const app_state::DiscoveryState& discovery,
                          platform::mdns::InstanceFactory factory = platform::mdns::create_linux_instance,
                          std::function<void()> ended = nullptr);

}  // namespace kestro::network
