#pragma once

#include <cstdint>
#include <string>

#include "platform/http/webSocket.h"

namespace serverCommunication {

/// The connection a destination names: the player's voice (2) or mobile (3) page, "proxy-1" (10),
/// "lobby-1" (11); none otherwise. For 2 and 3 the player's record is made when there is none.
ws::ConnPtr getConnForDest(std::int64_t dest, const std::string& uuid);

}  // namespace serverCommunication
