#pragma once

#include <boost/asio/awaitable.hpp>

namespace http {
class App;
class Context;
}  // namespace http

namespace servers::web {

/// Builds the pages' listener (cross-origin policy, routes, /ws admission and upgrade), starts the
/// web hub and the listener in tasks of their own, and returns at once.
void RunServer();

/// Whether the listener is up.
bool Listening();

/// Stops the web listener accepting connections (from any thread); open connections stay.
void StopListening();

/// Puts the WebSocket route GET "/ws", with readWebSocket as its handler, on app.
void WebSocketServer(http::App& app);

/// Admission of a page connection by its cookie "token", for every path that begins with "/ws".
boost::asio::awaitable<void> admitWebSocket(http::Context& ctx);

}  // namespace servers::web
