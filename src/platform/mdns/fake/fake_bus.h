// An in-memory multicast link for tests: every host on the bus is an engine
// (a Core) whose packets reach every host, itself included, as multicast
// with loopback does. Time stands still until the test advances the bus;
// each engine step of the advance is followed by delivery of every packet
// it caused, so a test sees probes, answers and expiries in order without
// sleeping. Any thread may call it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "platform/mdns/mdns.h"

namespace kestro::platform::mdns {

class FakeBus {
 public:
  FakeBus();
  ~FakeBus();
  FakeBus(const FakeBus&) = delete;
  FakeBus& operator=(const FakeBus&) = delete;

  // A new host announcing `addresses`; its factory makes logical instances
  // on the host's one engine.
  InstanceFactory add_host(std::vector<p2p::IpAddress> addresses);
  // Moves time on by `d` (whole engine steps).
  void advance(Duration d);
  // Puts a packet on the bus as a host outside the test's engines would.
  void inject(std::vector<std::uint8_t> packet);
  // Every packet put on the bus so far.
  std::size_t packets_sent() const;
  // The services the browses of host `index` (in order of add_host) keep.
  std::size_t cached_services(std::size_t index) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestro::platform::mdns
