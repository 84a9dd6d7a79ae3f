#pragma once

#include <boost/asio/awaitable.hpp>

namespace http {
class App;
class Context;
}  // namespace http

namespace servers::web {

/// Builds the pages' listener (cross-origin policy, routes, /ws admission and upgrade), starts
/// listening in a task of its own, and returns at once. The web hub needs no task: each reader
/// hands its items to it on the connection's own thread.
void RunServer();

/// Whether the listener is up.
bool Listening();

/// Stops the web listener accepting connections (from any thread); open connections stay.
void StopListening();

/// Puts the WebSocket route GET "/ws", with readWebSocket as its handler, on app.
void WebSocketServer(http::App& app);

}  // namespace servers::web
