#pragma once

#include "platform/http/Context.h"
#include "platform/http/webSocket.h"

namespace http {

/// The route handler that checks a WebSocket handshake and answers a failed one with
/// 426 "Upgrade Required" and Sec-WebSocket-Version: 13. A complete one is upgraded by the
/// session once the handler chain has returned, and `handler` then runs on the new
/// connection in a task of its own, bounded by `limits`.
Handler WebSocketRoute(ws::Handler handler, ws::Limits limits);

}  // namespace http
