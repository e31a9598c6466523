// What the inference tests share: an application on a runtime whose timers
// run on a manual clock, the events it emits, the log, and a way to wait for
// an asynchronous answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "base/runtime.h"
#include "shell/app_handle.h"

namespace kestro::llm::testing {

using namespace std::chrono_literals;

struct Event {
  std::string name;
  json::Value payload;
  friend bool operator==(const Event&, const Event&) = default;
};

class EventRecorder final : public shell::EventSink {
 public:
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Polls a condition that another thread makes true; no clock is involved.
template <class Pred>
void eventually(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(1ms);
}

inline Event chat_token(std::string_view q, std::string_view t) {
  json::Value payload;
  payload.member("q") = q;
  payload.member("t") = t;
  return {"chat-token", payload};
}

inline Event model_loading_resuming() {
  json::Value payload;
  payload.member("model") = "resuming...";
  return {"model-loading", payload};
}

// A conversation of one user message.
inline json::Array user_says(std::string_view text) {
  json::Value m;
  m.member("role") = "user";
  m.member("content") = text;
  return {m};
}

// The messages of the captured records at `level`, in order.
inline std::vector<std::string> messages_at(const log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

class InferenceTest : public ::testing::Test {
 protected:
  InferenceTest() { app_.set_headless_sink(events_); }

  // A callback for an asynchronous answer, and the future that receives it.
  struct Pending {
    std::shared_ptr<std::promise<Result<std::string>>> promise = std::make_shared<std::promise<Result<std::string>>>();
    std::future<Result<std::string>> future = promise->get_future();
    std::function<void(Result<std::string>)> callback() {
      return [p = promise](Result<std::string> r) { p->set_value(std::move(r)); };
    }
    bool ready() { return future.wait_for(0s) == std::future_status::ready; }
  };

  static std::string text_of(const Result<std::string>& r) { return r ? *r : "ERROR " + r.error().message; }

  log::CaptureScope log_;
  ManualClock clock_;
  Runtime runtime_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2, .scheduler = &clock_}};
  shell::AppHandle app_{runtime_};
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
};

}  // namespace kestro::llm::testing
