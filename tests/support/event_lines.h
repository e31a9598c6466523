// An event sink for tests: every event as one line "<name> <compact JSON>".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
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
  // The lines so far, kept.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many lines so far begin with `prefix`.
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // The lines so far, which are then forgotten.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kestro::testing
