// One stream operation raced against a time limit on the runtime's
// scheduler: whichever ends first, the operation or the limit, hands its
// outcome to `done`; at the limit the stream is closed (so the operation ends
// too, its outcome dropped) and `done` gets the given error text. For the
// .cpp files of this module only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "base/runtime.h"
#include "tcp_sync/stream.h"

namespace kestro::tcp_sync {

template <class T>
void race_deadline(Runtime& runtime, const StreamPtr& stream, Duration limit, std::string_view timed_out,
                   std::function<void(std::function<void(T)>)> operation, std::function<void(T)> done) {
  struct Race {
    std::mutex mu;
    std::function<void(T)> done;
    TimerId timer = 0;
    std::function<void(T)> take() {
      std::lock_guard lock(mu);
      auto d = std::move(done);
      done = nullptr;
      return d;
    }
  };
  auto race = std::make_shared<Race>();
  race->done = std::move(done);
  const TimerId timer = runtime.call_after(limit, [race, stream, text = std::string(timed_out)] {
    if (auto d = race->take()) {
      stream->close();
      d(fail(text));
    }
  });
  {
    std::lock_guard lock(race->mu);
    race->timer = timer;
  }
  operation([race, &runtime](T result) {
    auto d = race->take();
    if (!d) return;
    TimerId pending = 0;
    {
      std::lock_guard lock(race->mu);
      pending = race->timer;
    }
    if (pending != 0) runtime.cancel_timer(pending);
    d(std::move(result));
  });
}

}  // namespace kestro::tcp_sync
