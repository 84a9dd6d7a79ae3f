#pragma once

#include <string>

#include "platform/http/webSocket.h"

namespace structs {

/// One received binary message on its way from a reader to its hub.
struct SocketBroadcastData {
  ws::ConnPtr Conn;  ///< the connection it arrived on
  std::string Msg;   ///< the whole message
  bool LogLine = true;  ///< write its "message received" line: within its connection's budget of lines
};

}  // namespace structs
