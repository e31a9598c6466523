// The TCP stream over an Asio socket, for the .cpp files that accept
// connections themselves (the sync listener). Never include this from a
// header: it pulls in Asio.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "tcp_sync/stream.h"

namespace kestro::tcp_sync {

// Takes over a connected socket of the runtime's io_context.
StreamPtr make_tcp_stream(boost::asio::ip::tcp::socket socket);

}  // namespace kestro::tcp_sync
