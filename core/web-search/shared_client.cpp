#include "core/web-search/shared_client.h"

#include <chrono>
#include <future>

#include "base/memory_lock.h"

namespace kestro::web_search {

// The lock itself: made once the lock is the holder's, released when the
// last lease copy drops it. While lock timing is on, its wait and hold are
// recorded as the "web-search client" lock's.
struct SharedWebSearchClient::Lease::Held {
  using Instant = std::chrono::steady_clock::time_point;
  Held(std::shared_ptr<SharedWebSearchClient> o, std::optional<Instant> asked) : owner(std::move(o)) {
    if (!asked) return;
    taken = std::chrono::steady_clock::now();
    wait = *taken - *asked;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (!taken) {
      owner->mutex_.unlock();
      return;
    }
    const auto hold = std::chrono::steady_clock::now() - *taken;
    owner->mutex_.unlock();
    lock_timing::record("web-search client", wait, hold);
  }
  std::shared_ptr<SharedWebSearchClient> owner;
  std::optional<Instant> taken;
  std::chrono::nanoseconds wait{0};
};

const WebSearchClient& SharedWebSearchClient::Lease::client() const { return held_->owner->client_; }

void SharedWebSearchClient::Lease::replace(WebSearchClient fresh) const { held_->owner->client_ = std::move(fresh); }

void SharedWebSearchClient::lock(Runtime& runtime, std::function<void(Lease)> then) {
  std::optional<Lease::Held::Instant> asked;
  if (lock_timing::on()) asked = std::chrono::steady_clock::now();
  mutex_.lock(runtime, [self = shared_from_this(), then = std::move(then), asked] {
    then(Lease(std::make_shared<Lease::Held>(self, asked)));
  });
}

std::optional<SharedWebSearchClient::Lease> SharedWebSearchClient::lock_blocking(Runtime& runtime) {
  expect_may_block("the web-search client's lock");
  // Answers nothing when the runtime drops the waiter unrun.
  struct Slot {
    std::promise<std::optional<Lease>> promise;
    bool set = false;
    ~Slot() {
      if (!set) promise.set_value(std::nullopt);
    }
  };
  auto slot = std::make_shared<Slot>();
  auto future = slot->promise.get_future();
  lock(runtime, [slot](Lease lease) {
    slot->set = true;
    slot->promise.set_value(std::move(lease));
  });
  slot.reset();
  return future.get();
}

}  // namespace kestro::web_search
