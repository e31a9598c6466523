/*
 * Runs the start-up discovery task on a real runtime with factories that refuse, throw or hand
 * over a daemon that cannot browse, and checks the exact standard error text and what is left in
 * the daemon slot. Each case has a runtime, handle and discovery state of its own, so no daemon
 * carries over to the next.
 */
#include "network/discovery.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "tests/support/eventually.h"

namespace kestro::network {
namespace {

// A daemon that registers but cannot browse.
class NoBrowse final : public platform::mdns::Instance {
 public:
  Status register_service(const platform::mdns::ServiceRecord&) override { return ok(); }
  Status unregister_service(std::string_view) override { return ok(); }
  Result<Channel<platform::mdns::BrowseEvent>> browse(std::string_view) override { return fail("no browse"); }
  void shutdown() override {}
};

TEST(MdnsDiscovery, FailuresGoToStandardErrorAndLeaveTheRestRunning) {
  const struct {
    const char* what;
    platform::mdns::InstanceFactory factory;
    std::string err;
    // True only for the browse case: the slot is filled before browsing starts, and a failed
    // browse does not empty it.
    bool daemon_kept;
  } cases[] = {
      {"daemon cannot be created",
       [] { return Result<std::shared_ptr<platform::mdns::Instance>>(fail("mDNS interface nosuch0 not found")); },
       "[mDNS] daemon init failed: mDNS interface nosuch0 not found\n", false},
      {"daemon creation throws",
       []() -> Result<std::shared_ptr<platform::mdns::Instance>> { throw std::runtime_error("boom"); },
       "[mDNS] daemon thread panicked: boom\n", false},
      {"browse fails", [] { return Result<std::shared_ptr<platform::mdns::Instance>>(std::make_shared<NoBrowse>()); },
       "[mDNS] browse failed after daemon init\n", true},
  };
  for (const auto& c : cases) {
    Runtime runtime;
    shell::AppHandle app(runtime);
    app_state::DiscoveryState discovery;
    std::promise<void> ended;
    ::testing::internal::CaptureStderr();
    start_mdns_discovery(app, discovery, c.factory, [&] { ended.set_value(); });
    // The task runs on the blocking pool, so the captured text and the slot are read only after it
    // signals its end.
    ended.get_future().wait();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.what;
    EXPECT_EQ(discovery.daemon->daemon != nullptr, c.daemon_kept) << c.what;
    // With the daemon kept, the master can still be registered on it.
    EXPECT_EQ(register_master_service(discovery, kMasterPort, std::nullopt).has_value(), c.daemon_kept) << c.what;
  }
}

}  // namespace
}  // namespace kestro::network
