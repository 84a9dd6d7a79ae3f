#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "modules/structs/MinecraftClient.h"
#include "modules/structs/WebClient.h"

namespace cache {

/// The registry lock. Guards both registries, the connection index and the
/// connection fields of every WebClient. Held for one lookup or change only:
/// never across a write or a co_await, and never taken twice by one task.
extern std::mutex Lock;

/// Player uuid to record. Entries are added only by GetWebClientByUuid and removed only by the web hub.
extern std::unordered_map<std::string, std::shared_ptr<structs::WebClient>> WebClients;

/// Registered game-server name to client. Changed only by the game hub.
extern std::unordered_map<std::string, std::shared_ptr<structs::MinecraftClient>> MinecraftClients;

/// Page connection to the record that holds it as VoiceConn or MobileConn, so that a
/// frame's record is found without walking every record. Kept in step with those
/// fields by the web hub, under Lock.
extern std::unordered_map<const ws::Connection*, std::shared_ptr<structs::WebClient>> WebClientsByConn;

}  // namespace cache
