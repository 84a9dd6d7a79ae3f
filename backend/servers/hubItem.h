#pragma once

#include <variant>

#include "modules/structs/SocketBroadcastData.h"
#include "modules/structs/WebClientDb.h"
#include "platform/errors/Error.h"
#include "platform/http/webSocket.h"

namespace servers {

/// What a reader hands its hub: register first, then each binary message, then unregister.
struct Register {
  ws::ConnPtr conn;
  /// A page's player as its own task looked the cookie up (the game servers' hub has no use for it).
  structs::WebClientDb player;
  errors::Error lookupErr;
};
struct Unregister {
  ws::ConnPtr conn;
};
using HubItem = std::variant<Register, structs::SocketBroadcastData, Unregister>;

}  // namespace servers
