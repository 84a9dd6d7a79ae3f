#pragma once

#include <boost/asio/awaitable.hpp>

namespace http {
class App;
}

namespace servers::minecraft {

/// Builds the game servers' listener and listens on servers.minecraft.host (the hub needs no
/// task: each reader hands its items to it on the connection's own thread). Returns only when
/// listening fails or stops.
boost::asio::awaitable<void> RunServer();

/// Whether the listener is up.
bool Listening();

/// Stops the minecraft listener accepting connections (from any thread); RunServer then returns.
void StopListening();

/// Puts the WebSocket route GET "/ws", with the reader as its handler, on app.
void WebSocketServer(http::App& app);

}  // namespace servers::minecraft
