#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "modules/configs/serverConfig/serverConfig.h"
#include "servers/limits.h"

namespace http {
class App;
class Context;
}  // namespace http

namespace servers::web {

/// Builds the pages' listener from its settings (servers.web), the game servers' access key (the
/// restart route's key), whether the relay runs at debug (every "message received" line kept) and
/// the time bounds every listener shares; starts the logins' and admission's tables, starts
/// listening on settings.Host in a task of its own, and returns at once. The web hub needs no
/// task: each reader hands its items to it on the connection's own thread. Called once, at start.
void RunServer(const serverConfig::WebServer& settings, const std::string& gameAccessKey, bool debug,
               const ListenerTimes& times);

/// Whether the listener is up.
bool Listening();

/// Stops the web listener accepting connections (from any thread); open connections stay.
void StopListening();

/// Puts the WebSocket route GET "/ws", with the pages' reader as its handler, on app; a
/// connection writes at most frameLineCap "message received" lines a second (0: all).
void WebSocketServer(http::App& app, const serverConfig::WebServer& settings, const ListenerTimes& times,
                     std::int64_t frameLineCap);

}  // namespace servers::web
