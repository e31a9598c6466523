// The reply of a workstation-sync connection: the success reply to a change
// set ({"ok":true,"applied":N}), the error reply ({"ok":false,"reason":...}),
// and the one way every client tells them apart. Pure; any thread may call
// these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace kestro::peer_sync {

// Compact, "ok" then "applied": {"ok":true,"applied":5}.
std::string write_sync_response(std::size_t applied);

// Compact, "ok" then "reason": {"ok":false,"reason":"..."}.
std::string write_error_reply(std::string_view reason);

// The reply to a change set once it has been applied: the success reply when
// every change applied, else the error reply "applied N of M changes", so the
// sender keeps its clock and sends the set again (it merges idempotently).
std::string reply_to_change_set(std::size_t applied, std::size_t total);

// A reply as a generic JSON value (null when the bytes are not JSON), and
// whether it means success: only an "ok" that is the JSON boolean true does.
struct SyncReply {
  json::Value value;
  bool accepted = false;
};
SyncReply read_sync_reply(std::string_view bytes);

}  // namespace kestro::peer_sync
