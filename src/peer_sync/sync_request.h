// The one request of a workstation-sync connection: a JSON object tagged by
// its member "msg_type", either a change set ("sync", with "changes") or the
// request of one shared file ("file_request", with "source_path"). The tag
// may stand anywhere among the members; members read before it are held
// back until the variant is known. Pure; any thread may call these.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/json/record.h"
#include "base/result.h"

namespace kestro::peer_sync {

inline constexpr std::string_view kRequestTag = "msg_type";

enum class RequestVariant { kSync, kFileRequest };

// Reads the tag's value where the reader stands: a JSON string that is
// exactly "sync" or "file_request" after unescaping. Anything but a string is
// refused as "invalid type: ..., expected variant identifier"; another text
// as "unknown variant `SYNC`, expected `sync` or `file_request`".
Result<RequestVariant> read_request_variant(json::Reader& reader);

struct SyncRequest {
  // Carried as free JSON values (normally change rows); not checked here.
  json::Array changes;
  friend bool operator==(const SyncRequest&, const SyncRequest&) = default;
};

struct FileRequest {
  std::string source_path;
  friend bool operator==(const FileRequest&, const FileRequest&) = default;
};

using Request = std::variant<SyncRequest, FileRequest>;

// A request frame's plaintext: exactly one JSON value, an object as above or
// an array of the tag and the variant's member. Keys other than the tag and
// the variant's member are ignored. Errors end with the line and column.
Result<Request> read_request(std::string_view text);

// Compact, the tag first: {"msg_type":"sync","changes":[...]}.
std::string write_request(const Request& request);

}  // namespace kestro::peer_sync

namespace kestro::json {
template <>
struct Codec<peer_sync::Request> {
  static Status read(Reader& r, peer_sync::Request& out);
  static void write(Writer& w, const peer_sync::Request& v);
};
}  // namespace kestro::json
