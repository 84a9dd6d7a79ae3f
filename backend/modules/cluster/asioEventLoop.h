#pragma once

// Private to the link: the engine's C client driven by an Asio io_context.

#include <nats/nats.h>

#include <boost/asio/io_context.hpp>

namespace cluster::detail {

/// Makes every connection made with these options run its socket on io: the client starts no
/// read thread and no flusher, and never writes the socket on a publishing thread; a publish
/// appends to the client's buffer and asks io for a write. io must be run by one thread, and
/// must keep running until each such connection has been closed.
natsStatus UseAsioEventLoop(natsOptions* options, boost::asio::io_context& io);

}  // namespace cluster::detail
