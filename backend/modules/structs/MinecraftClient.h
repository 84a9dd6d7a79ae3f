#pragma once

#include <string>

#include "platform/http/webSocket.h"

namespace structs {

/// One connected game server. Made by the game hub and never changed afterwards.
struct MinecraftClient {
  std::string Name;        ///< the name it registered under (its query parameter s)
  ws::ConnPtr Connection;  ///< its WebSocket connection
};

}  // namespace structs
