#include "serverCommunication/serverCommunication.h"

#include <mutex>

#include "modules/cache/cache.h"
#include "modules/logger/logger.h"
#include "serverCommunication/minecraft.h"
#include "serverCommunication/protocolValues.h"
#include "serverCommunication/web.h"

namespace serverCommunication {

ws::ConnPtr getConnForDest(std::int64_t dest, const std::string& uuid) {
  switch (dest) {
    case destVoice:
    case destMobile: {
      // The lookup and the reading of the field happen under one holding of the lock.
      std::lock_guard lock(cache::Lock);
      auto client = getWebClientByUuidLocked(uuid);
      return dest == destVoice ? client->VoiceConn : client->MobileConn;
    }
    case destProxy:
    case destLobby: {
      auto server = GetMinecraftClientByName(dest == destProxy ? proxyName : lobbyName);
      return server ? server->Connection : nullptr;
    }
    default:
      logger::Web.Info("conn for dest is nil");
      return nullptr;
  }
}

}  // namespace serverCommunication
