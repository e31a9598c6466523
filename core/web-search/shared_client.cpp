#include "core/web-search/shared_client.h"

#include <future>

namespace kestro::web_search {

// The lock itself: made once the lock is the holder's, released when the
// last lease copy drops it.
struct SharedWebSearchClient::Lease::Held {
  explicit Held(std::shared_ptr<SharedWebSearchClient> o) : owner(std::move(o)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { owner->mutex_.unlock(); }
  std::shared_ptr<SharedWebSearchClient> owner;
};

const WebSearchClient& SharedWebSearchClient::Lease::client() const { return held_->owner->client_; }

void SharedWebSearchClient::Lease::replace(WebSearchClient fresh) const { held_->owner->client_ = std::move(fresh); }

void SharedWebSearchClient::lock(Runtime& runtime, std::function<void(Lease)> then) {
  mutex_.lock(runtime, [self = shared_from_this(), then = std::move(then)] {
    then(Lease(std::make_shared<Lease::Held>(self)));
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
