/*
 * Simulates the link with one packet queue, guarded by one mutex together with the hosts. A core's
 * send callback just appends to the queue; whoever holds the lock then drains it to the hosts
 * before letting go, so one call settles the exchange it caused. Hosts refer back to the bus
 * weakly, because the bus owns them.
 */
#include "platform/mdns/fake/fake_bus.h"

#include <deque>

#include "platform/mdns/mdns_core.h"

namespace kestro::platform::mdns {
namespace {

// Ping-pong between engines ends long before this; a runaway exchange is a
// fault the test should see as a stall, not a hang.
constexpr std::size_t kMaxDeliveriesPerRound = 100000;

}  // namespace

struct FakeBus::Impl {
  std::mutex mu;
  std::deque<std::vector<std::uint8_t>> queue;
  std::size_t sent = 0;
  std::vector<std::shared_ptr<class FakeHost>> hosts;

  void deliver_locked();
};

class FakeHost final : public CoreDriver {
 public:
  FakeHost(std::shared_ptr<FakeBus::Impl> bus, std::vector<p2p::IpAddress> addresses)
      : bus_(bus),
        core_(
            [b = bus.get()](std::vector<std::uint8_t> packet) {
              // Takes no lock: the calls into a core that send are made with the bus's mutex held,
              // and that mutex is not recursive.
              ++b->sent;
              b->queue.push_back(std::move(packet));
            },
            std::move(addresses)) {}

  void with_core(std::function<void(Core&)> fn) override {
    auto bus = bus_.lock();
    if (!bus) return;
    std::lock_guard lock(bus->mu);
    fn(core_);
    bus->deliver_locked();
  }

  // With the bus's lock held.
  Core& core() { return core_; }

 private:
  std::weak_ptr<FakeBus::Impl> bus_;
  Core core_;
};

void FakeBus::Impl::deliver_locked() {
  // Replies caused by a delivery join the back of the queue and are handled in this same loop.
  // Packets left at the limit wait for the next round.
  for (std::size_t n = 0; !queue.empty() && n < kMaxDeliveriesPerRound; ++n) {
    auto packet = std::move(queue.front());
    queue.pop_front();
    for (auto& host : hosts) host->core().receive(packet);
  }
}

FakeBus::FakeBus() : impl_(std::make_shared<Impl>()) {}

FakeBus::~FakeBus() {
  std::lock_guard lock(impl_->mu);
  impl_->hosts.clear();
}

InstanceFactory FakeBus::add_host(std::vector<p2p::IpAddress> addresses) {
  auto host = std::make_shared<FakeHost>(impl_, std::move(addresses));
  {
    std::lock_guard lock(impl_->mu);
    impl_->hosts.push_back(host);
  }
  return [host]() -> Result<std::shared_ptr<Instance>> { return make_core_instance(host); };
}

void FakeBus::advance(Duration d) {
  // The division drops a remainder: one and a half steps' worth of time moves the engines by one
  // step.
  const auto steps = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / kTickMs;
  for (std::int64_t i = 0; i < steps; ++i) {
    // Locked per step, so another thread can get in between two steps.
    std::lock_guard lock(impl_->mu);
    for (auto& host : impl_->hosts) host->core().tick(kTickMs);
    impl_->deliver_locked();
  }
}

void FakeBus::inject(std::vector<std::uint8_t> packet) {
  std::lock_guard lock(impl_->mu);
  // Not counted in sent, which grows in the hosts' send callback.
  impl_->queue.push_back(std::move(packet));
  impl_->deliver_locked();
}

std::size_t FakeBus::packets_sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sent;
}

std::size_t FakeBus::cached_services(std::size_t index) const {
  std::lock_guard lock(impl_->mu);
  return index < impl_->hosts.size() ? impl_->hosts[index]->core().cached_services() : 0;
}

}  // namespace kestro::platform::mdns
