/*
 * Builds and reads the small JSON replies to a change set: ok with a count, or not ok with a
 * reason. reply_to_change_set picks between the two writers, and read_sync_reply reduces an answer
 * to a flag plus the value it came from.
 */
#include "peer_sync/sync_reply.h"

#include <fmt/format.h>

#include "base/json/record.h"

namespace kestro::peer_sync {

std::string write_sync_response(std::size_t applied) {
  json::Writer w;
  w.begin_object();
  w.key("ok");
  w.bool_value(true);
  w.key("applied");
  w.uint_value(applied);
  w.end_object();
  return w.take();
}

std::string write_error_reply(std::string_view reason) {
  json::Writer w;
  w.begin_object();
  w.key("ok");
  w.bool_value(false);
  w.key("reason");
  w.string_value(reason);
  w.end_object();
  return w.take();
}

std::string reply_to_change_set(std::size_t applied, std::size_t total) {
  // Anything short of all changes is a refusal: 3 of 5 gives ok false with "applied 3 of 5
  // changes", while 0 of 0 counts as success.
  if (applied == total) return write_sync_response(applied);
  return write_error_reply(fmt::format("applied {} of {} changes", applied, total));
}

SyncReply read_sync_reply(std::string_view bytes) {
  SyncReply reply;
  // The peer's own member order is kept, so the reply can be quoted as sent.
  if (auto parsed = json::parse_keeping_order(bytes)) reply.value = std::move(*parsed);
  const json::Value* ok = reply.value.is_object() ? reply.value.find("ok") : nullptr;
  // Just a boolean true accepts; a missing ok, the text "true" or a number leaves the reply
  // refused.
  reply.accepted = ok != nullptr && ok->if_bool() != nullptr && *ok->if_bool();
  return reply;
}

}  // namespace kestro::peer_sync
