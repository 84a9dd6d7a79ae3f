#pragma once

#include <string>

#include "platform/http/webSocket.h"

namespace structs {

/// One received binary message on its way from a reader to its hub.
struct SocketBroadcastData {
  ws::ConnPtr Conn;  ///< the connection it arrived on
  std::string Msg;   ///< the whole message
};

}  // namespace structs
