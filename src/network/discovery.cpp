#include "network/discovery.h"

#include <cstdio>
#include <exception>

#include "base/progress.h"

namespace kestro::network {
namespace {

struct Created {
  Result<std::shared_ptr<platform::mdns::Instance>> instance = fail("not run");
  bool panicked = false;
};

void run_browse_loop(const shell::AppHandle& app, const app_state::DiscoveryState& discovery,
                     Channel<platform::mdns::BrowseEvent> events, std::function<void()> ended) {
  auto replay = [](const shell::AppHandle& handle, std::string url) {
    const auto hook = handle.state().get<MasterReplayHook>();
    if (hook && hook->replay_on_master_discovery) hook->replay_on_master_discovery(handle, std::move(url));
  };
  (void)app.runtime().post_blocking([app, services = discovery.services, events, replay, ended] {
    browse_master_services(app, events, services, replay, [app] { return running_org_tag(app); });
    if (ended) ended();
  });
}

}  // namespace

void start_mdns_discovery(const shell::AppHandle& app, const app_state::DiscoveryState& discovery,
                          platform::mdns::InstanceFactory factory, std::function<void()> ended) {
  auto create = [factory = std::move(factory)]() -> Result<Created> {
    Created out;
    try {
      out.instance = factory();
    } catch (...) {
      out.panicked = true;
      out.instance = fail(exception_text(std::current_exception(), "unknown failure"));
    }
    return out;
  };
  (void)app.runtime().spawn_blocking(std::move(create), [app, discovery, ended](Result<Created> created) {
    if (!created) return;  // the runtime stopped first
    if (!created->instance) {
      const auto prefix = created->panicked ? kDaemonThreadPanicked : kDaemonInitFailed;
      progress::print_line(stderr, std::string(prefix) + created->instance.error().message);
      if (ended) ended();
      return;
    }
    auto daemon = std::move(*created->instance);
    // The browse loop waits on the daemon's stream: stopping the daemon with
    // the runtime lets the loop (and the runtime's blocking pool) end.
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
      if (ended) ended();
      return;
    }
    run_browse_loop(app, discovery, std::move(*events), ended);
  });
}

}  // namespace kestro::network
