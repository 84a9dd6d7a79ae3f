#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "modules/cache/cache.h"
#include "modules/structs/MinecraftClient.h"
#include "platform/http/webSocket.h"

namespace serverCommunication {

/// The game server registered under Name (byte for byte), or none after the warning "mc client nil".
std::shared_ptr<structs::MinecraftClient> GetMinecraftClientByName(const std::string& Name);

/// The game server registered here under name, or none, without a line for its absence: with
/// the cluster on, a server that is not here may be on another node ("mc client nil" is
/// written once the engine says it is nowhere). Logs "return mc client" when found.
std::shared_ptr<structs::MinecraftClient> LocalMinecraftClient(const std::string& name);

/// The game server a route sends to, when it is here. With the cluster off its absence is
/// "mc client nil" (GetMinecraftClientByName); with it on, the caller sends the frame across and
/// the line waits for the engine's word (LocalMinecraftClient).
std::shared_ptr<structs::MinecraftClient> MinecraftClientHere(const std::string& name);

/// Routes one frame that a game server sent on conn. Every write only queues its frame, so
/// this returns without waiting for any peer.
void HandleMinecraftMessage(const ws::ConnPtr& conn, std::int64_t status, std::int64_t cmdID, std::int64_t dest,
                            const std::string& playerUuid, std::int64_t cmdNumber, const std::string& args);

/// The answer to a command addressed to the backend by a game server.
std::string minecraftCommandHandler(std::int64_t cmdNumber, const std::string& playerUuid);

/// Sends the disconnection notice of the player's page (status 10, cmdID 1, dest 2, cmdNumber 15,
/// args "1" for the mobile page, "2" for the voice page) to the server dest names.
void SendMessageToServer(std::int64_t dest, const std::string& playerUuid, cache::Page page);

/// Sends a game frame with cmdID 0 to the server dest names (the restart order).
void SendMessageToMinecraftServer(std::int64_t status, std::int64_t dest, const std::string& playerUuid,
                                  std::int64_t cmdNumber, const std::string& args);

/// "proxy-1" for destination 10, "lobby-1" for every other value.
std::string getMinecraftServerNameByDest(std::int64_t dest);

}  // namespace serverCommunication
