#pragma once

#include <boost/asio/awaitable.hpp>

#include "modules/configs/serverConfig/serverConfig.h"
#include "servers/limits.h"

namespace http {
class App;
}

namespace servers::minecraft {

/// Builds the game servers' listener from its settings (servers.minecraft) and the time bounds
/// every listener shares, and listens on settings.Host (the hub needs no task: each reader
/// hands its items to it on the connection's own thread). Returns only when listening fails or
/// stops.
boost::asio::awaitable<void> RunServer(serverConfig::MinecraftServer settings, ListenerTimes times);

/// Whether the listener is up.
bool Listening();

/// Stops the minecraft listener accepting connections (from any thread); RunServer then returns.
void StopListening();

/// Puts the WebSocket route GET "/ws", with the reader as its handler, on app.
void WebSocketServer(http::App& app, const serverConfig::MinecraftServer& settings, const ListenerTimes& times);

}  // namespace servers::minecraft
