// The multicast-DNS engine's logic without its transport: the responder
// (probes, announcements, answers, goodbyes) and the browser (queries with
// back-off, a cache with lifetimes, refreshes, removals) of every logical
// instance on one engine. Time is the engine's own, moved on by tick(), so
// the Linux engine drives it with pauses and the fake bus with its clock.
//
// Not synchronised: its driver calls every member from one thread at a
// time. `send` is called with each packet to put on the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/mdns/mdns.h"

namespace kestro::platform::mdns {

// The engine's step: probes go out 250 ms apart.
inline constexpr std::int64_t kTickMs = 250;

class Core {
 public:
  using Send = std::function<void(std::vector<std::uint8_t>)>;
  Core(Send send, std::vector<p2p::IpAddress> addresses);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void tick(std::int64_t elapsed_ms);
  void receive(std::span<const std::uint8_t> packet);

  std::uint64_t add_instance();
  // Goodbyes for the instance's records, its pending registrations fail,
  // its browse streams close.
  void remove_instance(std::uint64_t instance);
  std::size_t instance_count() const;

  // `done` runs (from tick or receive) once the record is announced or
  // refused.
  void start_registration(std::uint64_t instance, ServiceRecord record, std::function<void(Status)> done);
  Status unregister(std::uint64_t instance, std::string_view fullname);
  Result<Channel<BrowseEvent>> browse(std::uint64_t instance, std::string_view service_type);

  // How many services the browses hold, all told (a bound the network
  // cannot push past).
  std::size_t cached_services() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// What an Instance needs of its engine: serialised access to the core.
class CoreDriver {
 public:
  virtual ~CoreDriver() = default;
  // Runs `fn` with the core, never at the same time as another call.
  virtual void with_core(std::function<void(Core&)> fn) = 0;
};

// An Instance over a shared driver; `on_last` runs when the instance goes.
std::shared_ptr<Instance> make_core_instance(std::shared_ptr<CoreDriver> driver);

}  // namespace kestro::platform::mdns
