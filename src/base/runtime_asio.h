// The Asio objects behind a Runtime, for the .cpp files that drive sockets or
// awaitables themselves. Never include this from a header: it pulls in Asio.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/runtime.h"

namespace kestro {

boost::asio::io_context& io_context(Runtime& runtime);
boost::asio::thread_pool& blocking_pool(Runtime& runtime);

}  // namespace kestro
