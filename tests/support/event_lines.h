// An event sink for tests: every event as one line "<name> <compact JSON>".
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/events.h"

namespace kestro::testing {

class EventLines final : public shell::EventSink {
 public:
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(event) + " " + payload.dump());
  }
  // The lines so far, which are then forgotten.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kestro::testing
