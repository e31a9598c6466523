/*
 * Drives the mDNS engine end to end on a fake bus, where time passes only when a test advances it,
 * so lifetimes of minutes are checked without waiting for them. Hosts are added to the bus, one
 * browses a service type, and a record is either registered by another host or injected as a raw
 * packet. The tests then advance the bus and drain the browse channel, comparing the events with
 * what the elapsed time should have produced. Each test builds its own bus, so no state carries
 * over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "platform/mdns/dns_message.h"
#include "platform/mdns/fake/fake_bus.h"
#include "platform/mdns/mdns.h"

namespace kestro::platform::mdns {
namespace {

using namespace std::chrono_literals;

const std::string kType = "_kestro._tcp.local.";

// The port can be changed so that a second host can claim the same name with different data.
ServiceRecord master_record(std::uint16_t port = 3002) {
  return *build_service_record(kType, "kestro-master", "kestro-master.local.", port,
                               {{"version", "2.0.0"}, {"type", "master"}});
}

// Registration waits for the probes: the bus is advanced until it answers.
Status register_on(FakeBus& bus, Instance& instance, const ServiceRecord& record) {
  // register_service blocks until the probes are settled, and they move only when the bus
  // advances, so it needs a thread of its own. Capturing by reference is sound because get() below
  // waits for that thread before the arguments go out of scope.
  auto done = std::async(std::launch::async, [&] { return instance.register_service(record); });
  // The caller may not reach the bus before a few steps pass: steps go on
  // until it answers (probes and the first announcement take four).
  for (int i = 0; i < 100000 && done.wait_for(1ms) != std::future_status::ready; ++i) bus.advance(250ms);
  return done.get();
}

// Takes what is already queued without waiting for more. OtherEvent entries are dropped so that
// the tests can count resolutions and removals exactly.
std::vector<BrowseEvent> drain(const Channel<BrowseEvent>& events) {
  std::vector<BrowseEvent> out;
  while (auto e = events.try_receive()) {
    if (!std::holds_alternative<OtherEvent>(*e)) out.push_back(std::move(*e));
  }
  return out;
}

// The bus is declared first, so it is built before the instances and destroyed after them.
struct TwoHosts {
  FakeBus bus;
  std::shared_ptr<Instance> a = *bus.add_host({*p2p::IpAddress::parse("10.0.0.1")})();
  std::shared_ptr<Instance> b = *bus.add_host({*p2p::IpAddress::parse("10.0.0.2")})();
};

TEST(MdnsEngine, ResolvesRefreshesAndRemovesARegisteredRecord) {
  TwoHosts net;
  auto events = net.b->browse(kType);
  ASSERT_TRUE(events);
  ASSERT_TRUE(register_on(net.bus, *net.a, master_record()));
  net.bus.advance(2s);

  auto first = drain(*events);
  ASSERT_EQ(first.size(), 1u);
  // A reference into `first`, which must stay alive and unchanged until the removal check below
  // has used the name.
  const auto& resolved = std::get<ServiceResolved>(first[0]).service;
  EXPECT_EQ(resolved.fullname, "kestro-master._kestro._tcp.local.");
  EXPECT_EQ(resolved.hostname, "kestro-master.local.");
  EXPECT_EQ(resolved.port, 3002);
  EXPECT_EQ(p2p::collect_ip_address_strings(resolved.addresses), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(resolved.txt_property("type"), "master");
  EXPECT_EQ(resolved.txt_property("version"), "2.0.0");

  // Before its 120-s lifetime ends the record is asked for again, and the
  // answer counts as a new resolution; it never expires while A answers.
  net.bus.advance(96s);
  // 2 s and 96 s have passed since registration returned: 98 s in all, still too early for a
  // refresh. The next 4 s reach 102 s, inside the 120 s lifetime.
  EXPECT_TRUE(drain(*events).empty());
  net.bus.advance(4s);
  auto refreshed = drain(*events);
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ServiceResolved>(refreshed[0]));
  net.bus.advance(300s);
  EXPECT_EQ(drain(*events).size(), 3u);  // three more refreshes, no removal

  ASSERT_TRUE(net.a->unregister_service(resolved.fullname));
  // No time passes between unregistering and draining, so the removal comes from the goodbye and
  // not from an expired lifetime.
  auto gone = drain(*events);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(std::get<ServiceRemoved>(gone[0]).fullname, resolved.fullname);

  net.b->shutdown();
  EXPECT_EQ(events->receive(), std::nullopt);  // the stream closes with the instance
}

TEST(MdnsEngine, AHostWithoutAddressesIsResolvedWithNoneAfterAskingForThem) {
  FakeBus bus;
  auto a = *bus.add_host({})();
  auto b = *bus.add_host({*p2p::IpAddress::parse("fe80::1"), *p2p::IpAddress::parse("10.0.0.2")})();
  auto events = a->browse(kType);
  ASSERT_TRUE(register_on(bus, *a, master_record()));
  ASSERT_TRUE(register_on(bus, *b, *build_service_record(kType, "node-b", "node-b.local.", 47321, {{"tag", "t"}})));
  bus.advance(2s);
  // Keyed by full name, so a service resolved more than once keeps the addresses of its latest
  // event.
  std::map<std::string, std::vector<std::string>> addresses;
  for (const auto& e : drain(*events)) {
    const auto& s = std::get<ServiceResolved>(e).service;
    addresses[s.fullname] = p2p::collect_ip_address_strings(s.addresses);
  }
  EXPECT_EQ(addresses["kestro-master._kestro._tcp.local."], std::vector<std::string>{});
  // IPv4 first, whatever order the host announced them in.
  EXPECT_EQ(addresses["node-b._kestro._tcp.local."], (std::vector<std::string>{"10.0.0.2", "fe80::1"}));
}

TEST(MdnsEngine, ANameAnotherHostHoldsIsRefused) {
  TwoHosts net;
  ASSERT_TRUE(register_on(net.bus, *net.a, master_record()));
  // Only the port differs, 4000 against 3002, which is enough to make the two records conflict.
  const auto refused = register_on(net.bus, *net.b, master_record(4000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "mDNS name kestro-master._kestro._tcp.local. is already in use by another host");
  // The same record from the same data is no conflict: identical answers.
  EXPECT_TRUE(register_on(net.bus, *net.b, *build_service_record(kType, "other", "other.local.", 1, {})));
}

// Packs the pointer, service, text and address records into one response, so a browser can resolve
// the service from this packet alone. All four share `ttl`.
std::vector<std::uint8_t> spoofed(const std::string& instance, std::uint32_t ttl) {
  Message m;
  m.flags = kResponseFlags;
  ResourceRecord ptr = rr(kType, kTypePtr, ttl, false);
  ptr.target = instance + "." + kType;
  ResourceRecord srv = rr(ptr.target, kTypeSrv, ttl, false);
  srv.target = "spoof.local.";
  srv.port = 9;
  ResourceRecord txt = rr(ptr.target, kTypeTxt, ttl, false);
  txt.txt = {"tag=x"};
  ResourceRecord a = rr("spoof.local.", kTypeA, ttl, false);
  a.address = {192, 0, 2, 7};
  m.answers = {ptr, srv, txt, a};
  return *encode_message(m);
}

TEST(MdnsEngine, ASilentServiceExpiresAndTheCacheStaysBounded) {
  FakeBus bus;
  auto b = *bus.add_host({})();
  auto events = b->browse(kType);
  ASSERT_TRUE(events);
  bus.inject(spoofed("ghost", 120));
  auto seen = drain(*events);
  ASSERT_EQ(seen.size(), 1u);
  // No host answers for the injected service, so its lifetime is not renewed: it is still held at
  // 119 s and gone by 121 s.
  bus.advance(119s);
  EXPECT_TRUE(drain(*events).empty());
  bus.advance(2s);
  auto expired = drain(*events);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ServiceRemoved>(expired[0]));

  // Each name is new and no time passes in the loop, so entries cannot merge or expire; only the
  // cap keeps the count below 5000.
  for (int i = 0; i < 5000; ++i) bus.inject(spoofed("spoof-" + std::to_string(i), 4500));
  EXPECT_EQ(bus.cached_services(0), kMaxCachedServices);
}

TEST(MdnsEngine, RecordsTheLayerCannotWriteAreRefusedWhenBuilt) {
  EXPECT_FALSE(build_service_record("kestro.local.", "x", "h.local.", 1, {}));
  EXPECT_FALSE(build_service_record(kType, "", "h.local.", 1, {}));
  // A DNS label holds at most 63 bytes, so 64 is the shortest name that is too long.
  EXPECT_FALSE(build_service_record(kType, std::string(64, 'i'), "h.local.", 1, {}));
  EXPECT_FALSE(build_service_record(kType, "x", "h.example.", 1, {}));
  // The first "=" in a text entry ends the key, so a key containing one could not be read back.
  EXPECT_FALSE(build_service_record(kType, "x", "h.local.", 1, {{"a=b", "c"}}));
  // A text entry's length is a single byte, at most 255; "k=" and 300 characters need 302.
  EXPECT_FALSE(build_service_record(kType, "x", "h.local.", 1, {{"k", std::string(300, 'v')}}));
}

}  // namespace
}  // namespace kestro::platform::mdns
