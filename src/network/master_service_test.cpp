/*
 * Drives the browse loop, the choice of the master and the registration with hand-made records and
 * an in-process bus whose clock the tests move. Streams are closed, or their browser shut down,
 * before they are drained, so the loop ends on the test's own thread. A registration that has to
 * probe blocks until bus time passes, so it runs on a second thread while the test advances the
 * clock.
 */
#include "network/master_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "peer_sync/peer_sync_state.h"
#include "platform/mdns/fake/fake_bus.h"
#include "tests/support/event_lines.h"

namespace kestro::network {
namespace {

using namespace std::chrono_literals;
using platform::mdns::BrowseEvent;

const std::string kTag = "org-tag";

// Builds a service as a resolution would deliver it, with the full name made of the instance, a
// dot and the service type. Each address must parse, as the result is dereferenced unchecked, and
// of two TXT pairs with the same key the first is kept.
p2p::ResolvedService record(std::string instance, std::vector<std::string> addresses,
                            std::vector<std::pair<std::string, std::string>> txt, std::uint16_t port = kMasterPort) {
  p2p::ResolvedService s;
  s.service_type = std::string(p2p::kSyncServiceType);
  s.fullname = instance + "." + s.service_type;
  s.hostname = instance + ".local.";
  s.port = port;
  for (const auto& a : addresses) s.addresses.push_back(*p2p::IpAddress::parse(a));
  for (auto& [k, v] : txt) s.txt.emplace(k, v);
  return s;
}

// With the default tag the record counts as a master in these tests; nullopt leaves the "tag"
// property out altogether, which is not the same as an empty one.
p2p::ResolvedService master(std::vector<std::string> addresses, std::optional<std::string> tag = kTag) {
  std::vector<std::pair<std::string, std::string>> txt = {{"version", "2.0.0"}, {"type", "master"}};
  if (tag) txt.emplace_back("tag", *tag);
  return record("kestro-master", std::move(addresses), std::move(txt));
}

// The loop over a closed stream of `events`, run to its end on this thread.
struct LoopRun {
  // Must stay ahead of app, which is constructed from it.
  Runtime runtime;
  shell::AppHandle app{runtime};
  std::shared_ptr<testing::EventLines> lines = std::make_shared<testing::EventLines>();
  app_state::DiscoveryState discovery;
  std::vector<std::string> replays;

  // Everything is queued and the stream closed before the loop starts, so the loop takes the
  // queued events in order and then returns. No second thread is needed, and the results can be
  // read without waiting.
  void run(const std::vector<BrowseEvent>& events) {
    app.set_headless_sink(lines);
    Channel<BrowseEvent> stream;
    for (const auto& e : events) stream.send(e);
    stream.close();
    browse_master_services(
        app, stream, discovery.services, [&](const shell::AppHandle&, std::string url) { replays.push_back(url); },
        [] { return std::optional<std::string>(kTag); });
  }
};

TEST(MasterBrowse, EachResolutionIsReportedAndAMasterOfTheRunningTagReplays) {
  using platform::mdns::ServiceRemoved;
  using platform::mdns::ServiceResolved;
  const struct {
    const char* what;
    std::vector<BrowseEvent> events;
    std::vector<std::string> lines;
    std::vector<std::string> replays;
    std::optional<std::string> url;
  } cases[] = {
      {"master of the running tag",
       {ServiceResolved{master({"10.0.0.1"})}},
       {R"(node-discovered {"name":"kestro-master._kestro._tcp.local.","port":3002,"addresses":["10.0.0.1"],"type":"master"})"},
       {"http://10.0.0.1:3002"},
       "http://10.0.0.1:3002"},
      {"resolved again: a second event and a second replay",
       {ServiceResolved{master({"10.0.0.1"})}, ServiceResolved{master({"10.0.0.1"})}},
       {R"(node-discovered {"name":"kestro-master._kestro._tcp.local.","port":3002,"addresses":["10.0.0.1"],"type":"master"})",
        R"(node-discovered {"name":"kestro-master._kestro._tcp.local.","port":3002,"addresses":["10.0.0.1"],"type":"master"})"},
       {"http://10.0.0.1:3002", "http://10.0.0.1:3002"},
       "http://10.0.0.1:3002"},
      {"master without address",
       {ServiceResolved{master({})}},
       {R"(node-discovered {"name":"kestro-master._kestro._tcp.local.","port":3002,"addresses":[],"type":"master"})"},
       {},
       "http://127.0.0.1:3002"},
      {"IPv6 only",
       {ServiceResolved{master({"fe80::1"})}},
       {R"(node-discovered {"name":"kestro-master._kestro._tcp.local.","port":3002,"addresses":["fe80::1"],"type":"master"})"},
       {"http://[fe80::1]:3002"},
       "http://[fe80::1]:3002"},
      {"IPv4 with IPv6: the layer lists IPv4 first",
       {ServiceResolved{master({"192.168.1.20", "fe80::1"})}},
       {R"(node-discovered {"name":"kestro-master._kestro._tcp.local.","port":3002,"addresses":["192.168.1.20","fe80::1"],"type":"master"})"},
       {"http://192.168.1.20:3002"},
       "http://192.168.1.20:3002"},
      {"removal keeps the entry",
       {ServiceResolved{master({"10.0.0.1"})},
        ServiceRemoved{std::string(p2p::kSyncServiceType), "kestro-master._kestro._tcp.local."}},
       {R"(node-discovered {"name":"kestro-master._kestro._tcp.local.","port":3002,"addresses":["10.0.0.1"],"type":"master"})"},
       {"http://10.0.0.1:3002"},
       "http://10.0.0.1:3002"},
      {"master of another organisation",
       {ServiceResolved{master({"10.0.0.9"}, "other-tag")}},
       {R"(node-discovered {"name":"kestro-master._kestro._tcp.local.","port":3002,"addresses":["10.0.0.9"],"type":"master"})"},
       {},
       std::nullopt},
      {"master without a tag",
       {ServiceResolved{master({"10.0.0.9"}, std::nullopt)}},
       {R"(node-discovered {"name":"kestro-master._kestro._tcp.local.","port":3002,"addresses":["10.0.0.9"],"type":"master"})"},
       {},
       std::nullopt},
      {"type without value",
       {ServiceResolved{record("odd", {"10.0.0.3"}, {{"type", ""}, {"tag", kTag}})}},
       {R"(node-discovered {"name":"odd._kestro._tcp.local.","port":3002,"addresses":["10.0.0.3"],"type":""})"},
       {},
       std::nullopt},
      {"workstation record",
       {ServiceResolved{record("node-1", {"10.0.0.4"}, {{"tag", kTag}, {"node_id", "node-1"}}, 47321)}},
       {R"(node-discovered {"name":"node-1._kestro._tcp.local.","port":47321,"addresses":["10.0.0.4"],"type":"unknown"})"},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    LoopRun loop;
    loop.run(c.events);
    EXPECT_EQ(loop.lines->lines(), c.lines) << c.what;
    EXPECT_EQ(loop.replays, c.replays) << c.what;
    EXPECT_EQ(find_master_url(loop.discovery, kTag), c.url) << c.what;
    // One entry in every case: a second resolution overwrites the first under the same full name,
    // and a removal erases nothing.
    EXPECT_EQ(loop.discovery.services->services.size(), 1u) << c.what;
  }
}

// The comparison covers the full name, so after "kestro-master" the dot (0x2e) meets the "a"
// (0x61) of "kestro-mastera" and sorts first. In the second case 0x7a of "z" is below 0xc3; as a
// signed byte 0xc3 would be -61 and the other name would win.
TEST(MasterChoice, TheLowestFullNameByteByByteOfTheRunningTag) {
  const struct {
    const char* what;
    std::vector<std::string> names;
    std::optional<std::string> running;
    std::optional<std::string> chosen;
  } cases[] = {
      {"a proper prefix first", {"kestro-masterab", "kestro-master", "kestro-mastera"}, kTag, "kestro-master"},
      {"first differing byte, unsigned", {"\xc3\xa9-master", "z-master"}, kTag, "z-master"},
      {"no running tag: nothing counts", {"kestro-master"}, std::nullopt, std::nullopt},
      {"empty map", {}, kTag, std::nullopt},
  };
  for (const auto& c : cases) {
    p2p::ServiceMap services;
    for (const auto& n : c.names) {
      auto s = record(n, {"10.0.0.1"}, {{"type", "master"}, {"tag", kTag}});
      services.emplace(s.fullname, s);
    }
    // Sorts below every name in the cases, so it would be chosen each time if the tag were not
    // checked. It is also the only entry when the case lists no names.
    auto other = record("a-other-org", {"10.0.0.2"}, {{"type", "master"}, {"tag", "x"}});
    services.emplace(other.fullname, other);
    const auto found = find_master_service(services, c.running);
    if (!c.chosen) {
      EXPECT_FALSE(found) << c.what;
      continue;
    }
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(found->first, *c.chosen + "." + std::string(p2p::kSyncServiceType)) << c.what;
  }
}

// Registration waits for the probes: the bus is advanced until it answers.
Status register_on_bus(platform::mdns::FakeBus& bus, app_state::DiscoveryState& discovery,
                       std::optional<std::string> tag) {
  // Registration blocks its caller, so it gets a thread of its own while this one moves the clock.
  auto done = std::async(std::launch::async, [&] { return register_master_service(discovery, kMasterPort, tag); });
  // Each pass waits up to 1 ms of real time and then moves the bus on by 250 ms, so four passes
  // make one second of bus time. Once the result is ready the clock stands still, and the caller
  // goes on from there.
  for (int i = 0; i < 100000 && done.wait_for(1ms) != std::future_status::ready; ++i) bus.advance(250ms);
  return done.get();
}

TEST(MasterRegistration, NeedsTheDaemonAndAFreeName) {
  platform::mdns::FakeBus bus;
  auto host_a = bus.add_host({*p2p::IpAddress::parse("10.0.0.1")});
  auto host_b = bus.add_host({*p2p::IpAddress::parse("10.0.0.2")});

  app_state::DiscoveryState here;
  // Called directly, without moving the bus: with an empty slot it fails before any probe is sent.
  const auto early = register_master_service(here, kMasterPort, kTag);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "mDNS daemon not yet initialised");
  EXPECT_FALSE(here.is_master->load());

  here.daemon->daemon = *host_a();
  ASSERT_TRUE(register_on_bus(bus, here, kTag));
  EXPECT_TRUE(here.is_master->load());

  // Another workstation cannot take the name while this one holds it.
  app_state::DiscoveryState there;
  there.daemon->daemon = *host_b();
  // A different tag does not help: the tag is only a TXT property, and the full name that must be
  // free is the same for both organisations.
  const auto refused = register_on_bus(bus, there, "other-tag");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "mDNS name kestro-master._kestro._tcp.local. is already in use by another host");
  EXPECT_FALSE(there.is_master->load());
}

TEST(MasterRegistration, ResolvedOnTheBusAndRefreshedUntilWithdrawn) {
  platform::mdns::FakeBus bus;
  auto host_a = bus.add_host({*p2p::IpAddress::parse("10.0.0.1")});
  auto host_b = bus.add_host({*p2p::IpAddress::parse("10.0.0.2")});
  app_state::DiscoveryState master_side;
  master_side.daemon->daemon = *host_a();
  auto browser = *host_b();
  // Browsing starts before the registration, so the stream holds the first resolution as well as
  // the later refresh.
  auto events = browser->browse(p2p::kSyncServiceType);
  ASSERT_TRUE(events);

  ASSERT_TRUE(register_on_bus(bus, master_side, kTag));
  bus.advance(101s);  // a refresh before the 120-s lifetime ends
  // Closes the stream; without this the loop below would wait for further events and never return.
  browser->shutdown();

  LoopRun loop;
  Channel<BrowseEvent> stream = *events;
  loop.app.set_headless_sink(loop.lines);
  browse_master_services(
      loop.app, stream, loop.discovery.services,
      [&](const shell::AppHandle&, std::string url) { loop.replays.push_back(url); },
      [] { return std::optional<std::string>(kTag); });
  // One resolution comes from the registration and one from the refresh. Both carry the same full
  // name, so two events and two replays leave a single entry in the map.
  EXPECT_EQ(loop.lines->count("node-discovered "), 2u);
  EXPECT_EQ(loop.replays, (std::vector<std::string>{"http://10.0.0.1:3002", "http://10.0.0.1:3002"}));
  const auto& stored = loop.discovery.services->services.at("kestro-master._kestro._tcp.local.");
  EXPECT_EQ(stored.txt_property("version"), "2.0.0");
  EXPECT_EQ(stored.txt_property("tag"), kTag);
}

// Follows one record from unpaired to paired: registered without a tag, left alone while there is
// still none, then replaced once the tag is set. The browser on the second host sees what was
// published at each stage.
TEST(MasterRegistration, RegisteredAgainWhenTheRunningTagArrives) {
  platform::mdns::FakeBus bus;
  auto host_a = bus.add_host({*p2p::IpAddress::parse("10.0.0.1")});
  auto host_b = bus.add_host({*p2p::IpAddress::parse("10.0.0.2")});
  Runtime runtime;
  shell::AppHandle app(runtime);
  auto state = std::make_shared<app_state::AppState>();
  state->discovery.daemon->daemon = *host_a();
  // refresh_master_tag finds the daemon slot through this state and the tag through the sync state
  // below. Without the first it would return ok and do nothing, and without the second it would
  // read as unpaired.
  app.state().manage(state);
  auto sync = std::make_shared<peer_sync::PeerSyncState>(peer_sync::init_peer_sync_state("node-a"));
  app.state().manage(sync);
  auto browser = *host_b();
  auto events = *browser->browse(p2p::kSyncServiceType);

  // Registered while unpaired: no tag, so no workstation counts it.
  ASSERT_TRUE(register_on_bus(bus, state->discovery, std::nullopt));
  // The slot holds a port and no tag, and the running tag is absent too, so this returns before
  // any registration and the bus need not move.
  EXPECT_TRUE(refresh_master_tag(app));  // no tag yet: nothing to do
  sync->running_tag->set(kTag);
  // Now the tags differ, so the old record is withdrawn and a new one registered. That waits for
  // the probes, hence the thread and the moving clock.
  auto again = std::async(std::launch::async, [&] { return refresh_master_tag(app); });
  while (again.wait_for(1ms) != std::future_status::ready) bus.advance(250ms);
  ASSERT_TRUE(again.get());
  // Gives the browser bus time to resolve the new record before it is shut down.
  bus.advance(2s);
  browser->shutdown();

  // Gathers the tag of each resolution in order and passes over other events, such as those the
  // withdrawal may cause. The tag is copied into a string because the event is gone after its
  // pass.
  std::vector<std::optional<std::string>> tags;
  while (auto e = events.receive()) {
    if (auto* r = std::get_if<platform::mdns::ServiceResolved>(&*e)) {
      auto tag = r->service.txt_property("tag");
      tags.push_back(tag ? std::optional<std::string>(*tag) : std::nullopt);
    }
  }
  // Exactly two resolutions, the untagged record and then the tagged one; the refresh made without
  // a tag added none.
  EXPECT_EQ(tags, (std::vector<std::optional<std::string>>{std::nullopt, kTag}));
  EXPECT_EQ(state->discovery.daemon->master_tag, kTag);
}

}  // namespace
}  // namespace kestro::network
