// Any bytes as the stream of a sync connection: read as plain frames under
// the handshake's limit or the sealed limit, and as sealed frames of a
// channel. A frame never comes out longer than the limit, no frame opens
// without its tag, and the receive counter moves only when one opens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "tcp_sync/frames.h"
#include "tcp_sync/handshake.h"
#include "tcp_sync/memory_stream.h"

namespace {

using namespace kestro::tcp_sync;

void check(bool ok) {
  if (!ok) std::abort();
}

// The duplex completes before each call returns, so each read is done once
// its call is.
std::shared_ptr<MemoryStream> stream_of(const std::uint8_t* data, std::size_t size) {
  auto [reader, writer] = make_memory_duplex();
  writer->write_some({data, size}, [](kestro::Result<std::size_t>) {});
  writer->close();
  return reader;
}

SecureChannel fixed_channel() {
  SyncKey key{};
  key.fill(0x5a);
  Nonce32 nc{};
  Nonce32 ns{};
  ns.fill(1);
  return derive_session_keys(key, nc, ns, Role::kServer, "peer");
}

// How many bytes of `input` hold frames whose bodies all arrive: a frame
// announced within the limit but cut short would make the reader zero-fill
// up to 64 MiB for nothing, so the run stops before it (the handshake
// limit's runs cover the cut-short body).
std::size_t whole_frames(const std::uint8_t* input, std::size_t size, std::size_t limit) {
  std::size_t at = 0;
  while (size - at >= 4) {
    const std::size_t n = (std::size_t{input[at]} << 24) | (std::size_t{input[at + 1]} << 16) |
                          (std::size_t{input[at + 2]} << 8) | input[at + 3];
    if (n > limit) return size;  // refused by its length: nothing is allocated
    if (n > size - at - 4) return at;
    at += 4 + n;
  }
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = data[0] % 2 == 0 ? MAX_HANDSHAKE_FRAME_LEN : MAX_FRAME_LEN;
  const std::size_t usable = limit == MAX_FRAME_LEN ? whole_frames(data + 1, size - 1, limit) : size - 1;
  auto plain = stream_of(data + 1, usable);
  for (bool more = true; more;) {
    bool done = false;
    read_plain_frame(plain, limit, [&](kestro::Result<Bytes> frame) {
      done = true;
      more = frame.has_value();
      if (frame) check(frame->size() <= limit);
    });
    check(done);
  }

  SecureChannel channel = fixed_channel();
  auto sealed = stream_of(data + 1, whole_frames(data + 1, size - 1, MAX_FRAME_LEN));
  for (bool more = true; more;) {
    const std::uint64_t before = channel.receive_counter;
    bool done = false;
    read_sealed_frame(sealed, channel, [&](kestro::Result<Bytes> plaintext) {
      done = true;
      more = plaintext.has_value();
      check(channel.receive_counter == before + (plaintext ? 1 : 0));
    });
    check(done);
  }
  // The whole input as one sealed body.
  const std::uint64_t before = channel.receive_counter;
  const auto opened = open_frame(channel, {data, size});
  check(opened.has_value() == (channel.receive_counter == before + 1));
  if (opened) check(opened->size() + kGcmTagLen == size);
  return 0;
}
