#include "network/discovery.h"

#include <cstdio>
#include <exception>

#include "base/progress.h"

namespace kestro::network {
namespace {

// The replay a resolved master starts, through the hook the managed state
// holds (none: nothing starts).
void replay_through_hook(const shell::AppHandle& app, std::string url) {
  const auto hook = app.state().get<MasterReplayHook>();
  if (hook && hook->replay_on_master_discovery) hook->replay_on_master_discovery(app, std::move(url));
}

// Creating the daemon may block (the socket, the interfaces) and may throw
// from code below us: a throw is reported apart from a refusal.
Result<std::shared_ptr<platform::mdns::Instance>> create_daemon(const platform::mdns::InstanceFactory& factory,
                                                                bool& panicked) {
  try {
    return factory();
  } catch (...) {
    panicked = true;
    return fail(exception_text(std::current_exception(), "unknown failure"));
  }
}

// The whole task, on one thread of the blocking pool: the browse loop holds
// it for the daemon's life.
void run_discovery(const shell::AppHandle& app, const app_state::DiscoveryState& discovery,
                   const platform::mdns::InstanceFactory& factory) {
  bool panicked = false;
  auto created = create_daemon(factory, panicked);
  if (!created) {
    const auto prefix = panicked ? kDaemonThreadPanicked : kDaemonInitFailed;
    progress::print_line(stderr, std::string(prefix) + created.error().message);
    return;
  }
  auto daemon = std::move(*created);
  // The browse loop waits on the daemon's stream: stopping the daemon with
  // the runtime lets the loop, and so the runtime's blocking pool, end.
  app.runtime().shutdown_token().on_cancel([weak = std::weak_ptr(daemon)] {
    if (auto d = weak.lock()) d->shutdown();
  });
  {
    std::lock_guard lock(discovery.daemon->mu);
    discovery.daemon->daemon = daemon;
    discovery.daemon->master_port.reset();
    discovery.daemon->master_tag.reset();
  }
  Result<Channel<platform::mdns::BrowseEvent>> events = fail("no daemon");
  {
    std::lock_guard lock(discovery.daemon->mu);
    if (discovery.daemon->daemon) events = discovery.daemon->daemon->browse(p2p::kSyncServiceType);
  }
  if (!events) {
    progress::print_line(stderr, kBrowseFailed);
    return;
  }
  browse_master_services(app, *events, discovery.services, replay_through_hook, [app] { return running_org_tag(app); });
}

}  // namespace

void start_mdns_discovery(const shell::AppHandle& app, const app_state::DiscoveryState& discovery,
                          platform::mdns::InstanceFactory factory, std::function<void()> ended) {
  (void)app.runtime().post_blocking([app, discovery, factory = std::move(factory), ended = std::move(ended)] {
    run_discovery(app, discovery, factory);
    if (ended) ended();
  });
}

}  // namespace kestro::network
