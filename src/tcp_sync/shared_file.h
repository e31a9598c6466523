// Serving one shared vault file to a peer on a sync connection: only a live
// document this workstation indexed, inside one of its indexed folders, as
// one header frame ({"filename":...,"ok":true,"size":N}) and the bytes in
// sealed frames of at most kTransferBufferSize; a refusal is one error reply
// ({"ok":false,"reason":...}) whose reason never carries the internal one.
// Canonicalising, reading metadata, opening and reading the file run on the
// runtime's blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "tcp_sync/frames.h"
#include "tcp_sync/stream.h"

namespace kestro {
class Runtime;
namespace db {
class DbPool;
}
}  // namespace kestro

namespace kestro::tcp_sync {

inline constexpr std::uint64_t kMaxSharedFileSize = 524'288'000;
inline constexpr std::size_t kTransferBufferSize = 1'048'576;
inline constexpr std::string_view kNotSharedFile = "not a shared vault file";
inline constexpr std::string_view kFileTooLarge = "file too large";
inline constexpr std::string_view kFrameWriteTimedOut = "sync frame write timed out";

// The file's canonical path, or the refusal's internal reason. Blocking.
Result<std::string> resolve_shared_path(const db::DbPool& pool, std::string_view node_id, std::string_view source_path);

// Writes the error reply with `reason` as one sealed frame.
void send_error_reply(const StreamPtr& stream, SecureChannel& channel, std::string_view reason, WriteDone done);

struct SharedFileRequest {
  StreamPtr stream;
  std::shared_ptr<SecureChannel> channel;
  std::shared_ptr<const db::DbPool> pool;
  std::string node_id;
  std::string source_path;
};

// Test seams, run on the blocking pool: after the path was checked and
// before it is opened; after each chunk was read (with the bytes read so far).
struct SharedFileHooks {
  std::function<void(const std::string& canonical)> before_open;
  std::function<void(std::uint64_t read_so_far)> after_read;
};

// The canonical path is opened refusing any link on the way, and the
// regular-file test and the size come from the open descriptor, so what was
// checked is what is sent; no more than the announced size is ever sent. A
// data frame not written within `frame_write_limit` ends the transfer.
// `done` gets success or the error text to log.
void serve_shared_file(Runtime& runtime, SharedFileRequest request, Duration frame_write_limit,
                       std::function<void(Status)> done, SharedFileHooks hooks = {});

}  // namespace kestro::tcp_sync
