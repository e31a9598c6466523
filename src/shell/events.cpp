/*
 * Serializes an event to a JSON object and writes it, newline-terminated, to the sink's stream.
 */
#include "shell/events.h"

namespace kestro::shell {

std::string event_line(std::string_view event, const json::Value& payload) {
  json::Writer w;
  w.begin_object();
  w.key("event");
  w.string_value(event);
  w.key("payload");
  w.value(payload);
  w.end_object();
  return w.take();
}

void StreamEventSink::emit(std::string_view event, const json::Value& payload) {
  std::string line = event_line(event, payload);
  line.push_back('\n');
  // Taken after the line is built, so serializing a large payload does not hold up other emitters.
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

}  // namespace kestro::shell
