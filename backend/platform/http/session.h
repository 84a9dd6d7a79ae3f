#pragma once

// Internal to the HTTP server: the listener hands each accepted socket to a session.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace http {

struct RouteTable;

/// Serves the requests of one TCP connection in turn (keep-alive) until the peer ends it, a
/// request asks to close, a time limit passes (the request head, the idle wait between
/// requests), or a WebSocket route takes the connection over. Runs on the socket's own I/O
/// context, which a WebSocket connection keeps.
boost::asio::awaitable<void> RunSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<const RouteTable> table);

}  // namespace http
