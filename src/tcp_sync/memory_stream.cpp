/*
 * Moves bytes between two ends through a pair of pipes, each with its own lock, buffer and room
 * for one waiting read. A write appends to the pipe and, when the other end's read is waiting
 * there, fills it at once. Completions are picked under the lock but run after it is released, so
 * a completion may call the stream again without deadlock.
 */
#include "tcp_sync/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace kestro::tcp_sync {

struct MemoryStream::Pipe {
  std::mutex mu;
  Bytes data;
  std::size_t read_at = 0;
  bool writer_closed = false;
  bool reader_closed = false;
  std::span<std::uint8_t> waiting_into;
  IoDone waiting;  // a read that found nothing yet

  // The caller holds mu. Of 10 buffered bytes, a 4-byte buffer takes 4 and leaves read_at at 4;
  // taking the last 6 empties the buffer and resets read_at to 0.
  std::size_t take(std::span<std::uint8_t> into) {
    const std::size_t n = std::min(into.size(), data.size() - read_at);
    std::memcpy(into.data(), data.data() + read_at, n);
    read_at += n;
    if (read_at == data.size()) {
      data.clear();
      read_at = 0;
    }
    return n;
  }
};

MemoryStream::MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, PostFn post)
    : in_(std::move(in)), out_(std::move(out)), post_(std::move(post)) {}

void MemoryStream::complete(IoDone done, Result<std::size_t> result) const {
  if (!post_) return done(std::move(result));
  post_([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
}

void MemoryStream::read_some(std::span<std::uint8_t> into, IoDone done) {
  std::optional<Result<std::size_t>> result;
  {
    std::lock_guard lock(in_->mu);
    if (in_->reader_closed) {
      result = fail("connection closed");
    } else if (in_->read_at < in_->data.size() && !into.empty()) {
      // Tested before writer_closed, so what the peer wrote before closing is still delivered.
      result = in_->take(into);
    } else if (in_->writer_closed || into.empty()) {
      result = std::size_t{0};
    } else {
      // There is one slot, so a caller has one read outstanding at a time, and its buffer must
      // stay valid until the completion.
      in_->waiting_into = into;
      in_->waiting = std::move(done);
      return;
    }
  }
  complete(std::move(done), std::move(*result));
}

void MemoryStream::write_some(std::span<const std::uint8_t> from, IoDone done) {
  IoDone reader;
  std::size_t handed = 0;
  bool broken = false;
  {
    std::lock_guard lock(out_->mu);
    broken = out_->reader_closed || out_->writer_closed;
    if (!broken) {
      out_->data.insert(out_->data.end(), from.begin(), from.end());
      if (out_->waiting && !from.empty()) {
        reader = std::move(out_->waiting);
        out_->waiting = nullptr;
        // The pipe was empty while the read waited, so this hands over the start of this very
        // write and keeps the rest for later reads.
        handed = out_->take(out_->waiting_into);
      }
    }
  }
  if (broken) return complete(std::move(done), fail("broken pipe"));
  if (reader) complete(std::move(reader), handed);
  complete(std::move(done), from.size());
}

void MemoryStream::close() {
  IoDone own_reader;
  IoDone peer_reader;
  {
    // The two locks are taken one after the other, not nested, so both ends may close at once.
    std::lock_guard lock(in_->mu);
    in_->reader_closed = true;
    own_reader = std::move(in_->waiting);
    in_->waiting = nullptr;
  }
  {
    std::lock_guard lock(out_->mu);
    out_->writer_closed = true;
    peer_reader = std::move(out_->waiting);
    out_->waiting = nullptr;
  }
  if (own_reader) complete(std::move(own_reader), fail("connection closed"));
  if (peer_reader) complete(std::move(peer_reader), std::size_t{0});
}

std::size_t MemoryStream::readable() const {
  std::lock_guard lock(in_->mu);
  return in_->data.size() - in_->read_at;
}

std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>> make_memory_duplex(PostFn post) {
  auto a_to_b = std::make_shared<MemoryStream::Pipe>();
  auto b_to_a = std::make_shared<MemoryStream::Pipe>();
  return {std::make_shared<MemoryStream>(b_to_a, a_to_b, post), std::make_shared<MemoryStream>(a_to_b, b_to_a, post)};
}

}  // namespace kestro::tcp_sync
