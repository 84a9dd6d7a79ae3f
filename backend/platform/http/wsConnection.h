#pragma once

// Internal to the HTTP server: the session hands an upgraded socket to a WebSocket connection.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/webSocket.h"

namespace http {

/// What the opening request carried, for the connection to answer Cookie() and Query(). A few
/// pairs each, kept for the connection's whole life: flat, the last of a name wins.
struct OpeningRequest {
  std::vector<std::pair<std::string, std::string>> cookies;
  std::vector<std::pair<std::string, std::string>> query;  ///< URL-decoded
  std::string peer;                                         ///< "ip:port"
  std::vector<std::shared_ptr<void>> kept;                  ///< released when the connection closes
};

/// Answers `handshake` with 101 on `socket`, then runs `handler` on the new connection in a task
/// of its own and closes the connection when the handler returns; the handshake and this task's
/// frame are gone by then. Runs on the socket's own I/O context, which the connection keeps.
void ServeWebSocket(boost::asio::ip::tcp::socket socket,
                    boost::beast::http::request<boost::beast::http::empty_body> handshake, OpeningRequest opening,
                    std::shared_ptr<const ws::Limits> limits, ws::Handler handler);

}  // namespace http
