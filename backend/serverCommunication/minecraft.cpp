// The frame path for game frames, after the game hub: the game router. It finds the destination
// through the registry (cache.cpp) and queues the frame on that connection (wsConnection.cpp).

#include "serverCommunication/minecraft.h"

#include "modules/cache/cache.h"
#include "modules/logger/logger.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "serverCommunication/protocolValues.h"
#include "serverCommunication/serverCommunication.h"
#include "serverCommunication/web.h"

namespace serverCommunication {

std::shared_ptr<structs::MinecraftClient> GetMinecraftClientByName(const std::string& Name) {
  auto found = cache::Registries().FindServer(Name);
  if (!found) {
    logger::Minecraft.Warning("mc client nil");
    return nullptr;
  }
  logger::Minecraft.Debug("return mc client", found->Name);
  return found;
}

std::string minecraftCommandHandler(std::int64_t cmdNumber, const std::string& playerUuid) {
  if (cmdNumber == cmdWebConnected) return IsVoiceAndMobileSocketConnected(playerUuid) ? "1" : "0";
  return "default";
}

namespace {

void writeOrWarn(const ws::ConnPtr& conn, std::string frame) {
  if (auto err = conn->WriteBinary(std::move(frame))) logger::Minecraft.Warning("write:", err);
}

}  // namespace

void HandleMinecraftMessage(const ws::ConnPtr& conn, std::int64_t status, std::int64_t cmdID, std::int64_t dest,
                            const std::string& playerUuid, std::int64_t cmdNumber, const std::string& args) {
  if (dest == destBackend) {
    // The handler runs for every status: its lookup leaves a record behind even for a notice.
    const std::string answer = minecraftCommandHandler(cmdNumber, playerUuid);
    if (status != statusRequest) return;
    writeOrWarn(conn, orvProtocol::SendMessageToJava(statusReply, cmdID, destNone, playerUuid, cmdNumber, answer));
  } else if (dest == destVoice || dest == destMobile) {
    if (ws::ConnPtr page = getConnForDest(dest, playerUuid)) {
      writeOrWarn(page, orvProtocol::SendMessageToClient(status, cmdID, cmdNumber, args));
    } else {
      writeOrWarn(conn, orvProtocol::SendMessageToJava(statusUnreachable, cmdID, dest, playerUuid, cmdNumber, args));
    }
  } else if (dest == destProxy) {
    if (auto proxy = GetMinecraftClientByName(proxyName))
      writeOrWarn(proxy->Connection, orvProtocol::SendMessageToJava(status, cmdID, dest, playerUuid, cmdNumber, args));
  }
  // Game frames to the lobby (11) and to unknown destinations are not relayed.
}

std::string getMinecraftServerNameByDest(std::int64_t dest) { return dest == destProxy ? proxyName : lobbyName; }

void SendMessageToServer(std::int64_t dest, const std::string& playerUuid, const std::string& args) {
  auto server = GetMinecraftClientByName(getMinecraftServerNameByDest(dest));
  if (!server) return;
  // The notice is best effort: a server that has just gone learns nothing from an error here.
  (void)server->Connection->WriteBinary(
      orvProtocol::SendMessageToJava(statusNotice, cmdIDNotice, destVoice, playerUuid, cmdWebSocketClosed, args));
}

void SendMessageToMinecraftServer(std::int64_t status, std::int64_t dest, const std::string& playerUuid,
                                  std::int64_t cmdNumber, const std::string& args) {
  std::string frame = orvProtocol::SendMessageToJava(status, cmdIDRestart, dest, playerUuid, cmdNumber, args);
  auto server = GetMinecraftClientByName(getMinecraftServerNameByDest(dest));
  if (!server) return;
  if (auto err = server->Connection->WriteBinary(std::move(frame))) logger::Minecraft.Warning("err", err);
}

}  // namespace serverCommunication
