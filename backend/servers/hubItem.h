#pragma once

#include <variant>

#include "modules/structs/SocketBroadcastData.h"
#include "platform/http/WebSocket.h"

namespace servers {

/// What a reader hands its hub. The three queues of a server are one channel
/// carrying these, so that a hub sees each connection's items in the order its
/// reader put them, and no queue is preferred over another.
struct Register {
  ws::ConnPtr conn;
};
struct Unregister {
  ws::ConnPtr conn;
};
using HubItem = std::variant<Register, structs::SocketBroadcastData, Unregister>;

}  // namespace servers
