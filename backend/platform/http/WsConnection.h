#pragma once

#include "platform/http/Context.h"
#include "platform/http/WebSocket.h"

namespace http {

/// The route handler that checks a WebSocket handshake, answers a failed one with
/// 426 "Upgrade Required" and Sec-WebSocket-Version: 13, or else upgrades and runs
/// `handler` on the new connection in the request's task, closing the connection
/// when it returns.
Handler WebSocketRoute(ws::Handler handler);

}  // namespace http
