// Events pushed from the core to the front end: a name ("chat-token",
// "setup-status", ...) and a JSON payload. Code emits through the
// application handle (AppHandle::emit); the handle hands each event to the
// window "main" when there is one and to the headless sink otherwise.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace kestro::shell {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called on the emitting thread; must not wait on the receiver. A failed
  // delivery is dropped: events are never worth stopping the emitter for.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
};

// One event as the headless channel writes it: {"event":…,"payload":…}.
std::string event_line(std::string_view event, const json::Value& payload);

// Writes each event as one line to a stdio stream (standard error for
// `invoke`). Lines from several threads never interleave.
class StreamEventSink final : public EventSink {
 public:
  explicit StreamEventSink(std::FILE* stream) : stream_(stream) {}
  void emit(std::string_view event, const json::Value& payload) override;

 private:
  std::mutex mu_;
  std::FILE* stream_;
};

}  // namespace kestro::shell
