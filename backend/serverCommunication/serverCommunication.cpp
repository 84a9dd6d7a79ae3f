// The routers' lookup of a destination's connection: a page through the registry's record
// (cache.cpp), a game server by its registered name.

#include "serverCommunication/serverCommunication.h"

#include "modules/cache/cache.h"
#include "modules/logger/logger.h"
#include "serverCommunication/minecraft.h"
#include "serverCommunication/protocolValues.h"

namespace serverCommunication {

ws::ConnPtr getConnForDest(std::int64_t dest, const std::string& uuid) {
  if (dest == destVoice || dest == destMobile) {
    // The lookup and the reading of the field happen under one holding of the lock.
    const auto page = dest == destVoice ? cache::Page::Voice : cache::Page::Mobile;
    return cache::Registries().PageConnMakingRecord(uuid, page);
  }
  if (dest == destProxy || dest == destLobby) {
    auto server = GetMinecraftClientByName(dest == destProxy ? proxyName : lobbyName);
    return server ? server->Connection : nullptr;
  }
  logger::Web.Info("conn for dest is nil");
  return nullptr;
}

}  // namespace serverCommunication
