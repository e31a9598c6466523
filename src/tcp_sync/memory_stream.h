// Two connected in-memory byte streams, for tests and fuzz targets that run
// the frame and handshake code without a socket. What one end writes, the
// other reads, in order; close() ends both directions (the peer reads what
// was already written, then the end of the stream).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "tcp_sync/stream.h"

namespace kestro::tcp_sync {

// Where completions run: a runtime's post(), or (empty) before the call
// that made them returns.
using PostFn = std::function<void(std::function<void()>)>;

class MemoryStream : public ByteStream {
 public:
  struct Pipe;
  MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, PostFn post);
  void read_some(std::span<std::uint8_t> into, IoDone done) override;
  void write_some(std::span<const std::uint8_t> from, IoDone done) override;
  void close() override;
  // Bytes written by the peer and not read yet.
  std::size_t readable() const;

 private:
  void complete(IoDone done, Result<std::size_t> result) const;
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
  PostFn post_;
};

std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>> make_memory_duplex(PostFn post = {});

}  // namespace kestro::tcp_sync
