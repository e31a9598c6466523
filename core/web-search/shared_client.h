// The program's one web-search client behind its own asynchronous lock. A
// search holds the lock from start to end (cache read, providers, page
// crawl, cache write), so searches run one at a time and a new key replaces
// the client only between searches. Holders keep a Lease: the lock is theirs
// until the last copy of the lease is gone, whichever thread drops it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/async_mutex.h"
#include "base/runtime.h"
#include "core/web-search/web_search_client.h"

namespace kestro::web_search {

class SharedWebSearchClient : public std::enable_shared_from_this<SharedWebSearchClient> {
 public:
  explicit SharedWebSearchClient(WebSearchClient client) : client_(std::move(client)) {}

  // The lock, held. Copies share it.
  class Lease {
   public:
    // The client; it stays as it is while the lease is held, except through replace().
    const WebSearchClient& client() const;
    // Puts `fresh` in place of the client (dropping the old one and its quotas).
    void replace(WebSearchClient fresh) const;

   private:
    friend class SharedWebSearchClient;
    struct Held;
    explicit Lease(std::shared_ptr<Held> held) : held_(std::move(held)) {}
    std::shared_ptr<Held> held_;
  };

  // Runs `then` on a task thread of `runtime` once the lock is the caller's,
  // waiting behind earlier holders without occupying a thread.
  void lock(Runtime& runtime, std::function<void(Lease)> then);
  // Waits for the lock on the calling thread (blocking threads and OS
  // threads only, never a task thread); nothing when the runtime stops first.
  std::optional<Lease> lock_blocking(Runtime& runtime);
  bool locked() const { return mutex_.held(); }

 private:
  AsyncMutex mutex_;
  WebSearchClient client_;  // read and replaced only by the lock's holder
};

}  // namespace kestro::web_search
