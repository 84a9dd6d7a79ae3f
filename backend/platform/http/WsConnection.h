#pragma once

// Internal to the HTTP server: the session hands an upgraded socket to a WebSocket connection.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <map>
#include <memory>
#include <string>

#include "platform/http/WebSocket.h"

namespace http {

/// What the opening request carried, for the connection to answer Cookie() and Query().
struct OpeningRequest {
  std::map<std::string, std::string, std::less<>> cookies;  ///< a later value wins over an earlier one
  std::map<std::string, std::string, std::less<>> query;    ///< URL-decoded
  std::string peer;                                          ///< "ip:port"
};

/// Answers `handshake` with 101 on `socket`, runs `handler` on the new connection and closes it when
/// the handler returns. Runs on the socket's own I/O context, which the connection keeps for its life.
boost::asio::awaitable<void> ServeWebSocket(boost::asio::ip::tcp::socket socket,
                                            boost::beast::http::request<boost::beast::http::empty_body> handshake,
                                            OpeningRequest opening, std::shared_ptr<const ws::Limits> limits,
                                            ws::Handler handler);

}  // namespace http
