// Sync connections over TCP on the runtime's sockets. The socket's
// operations run on a strand, so close() may come from any thread (the
// handshake deadline's timer, for one). I/O errors carry the system's text;
// the end of the stream reads as 0 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "tcp_sync/stream.h"

namespace kestro {
class Runtime;
}

namespace kestro::tcp_sync {

// Connects to `host` (an address or a name) at `port`; `done` runs on a task
// thread with the connected stream or the connection's error text.
void connect_tcp_stream(Runtime& runtime, std::string host, std::uint16_t port,
                        std::function<void(Result<StreamPtr>)> done);

}  // namespace kestro::tcp_sync
