// The byte stream a sync connection runs over: a TCP socket in the program
// (tcp_stream.h), an in-memory pair in tests (memory_stream.h). Asynchronous
// in the callback style of the runtime: each operation calls its `done` once,
// on a runtime task thread or, for streams that need no waiting, before it
// returns. One read and one write may be pending at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"

namespace kestro::tcp_sync {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class ByteStream {
 public:
  using IoDone = std::function<void(Result<std::size_t>)>;
  virtual ~ByteStream() = default;
  // Reads at least one byte into `into`; 0 means the stream has ended. The
  // buffer must stay alive until `done` runs. Errors carry the system's text.
  virtual void read_some(std::span<std::uint8_t> into, IoDone done) = 0;
  // Writes some of `from` (0 only when the stream accepts nothing). The
  // bytes must stay alive until `done` runs.
  virtual void write_some(std::span<const std::uint8_t> from, IoDone done) = 0;
  // Ends the connection both ways; pending operations complete with an error.
  virtual void close() = 0;
};

using StreamPtr = std::shared_ptr<ByteStream>;

}  // namespace kestro::tcp_sync
