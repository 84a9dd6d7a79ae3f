#include "serverCommunication/minecraft.h"

#include <mutex>

#include "modules/cache/cache.h"
#include "modules/logger/logger.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "serverCommunication/protocolValues.h"
#include "serverCommunication/serverCommunication.h"
#include "serverCommunication/web.h"

namespace serverCommunication {

std::shared_ptr<structs::MinecraftClient> GetMinecraftClientByName(const std::string& Name) {
  std::shared_ptr<structs::MinecraftClient> found;
  {
    std::lock_guard lock(cache::Lock);
    auto it = cache::MinecraftClients.find(Name);
    if (it != cache::MinecraftClients.end()) found = it->second;
  }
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

boost::asio::awaitable<void> writeOrWarn(const ws::ConnPtr& conn, std::string frame) {
  if (auto err = co_await conn->WriteBinary(std::move(frame))) logger::Minecraft.Warning("write:", err);
}

}  // namespace

boost::asio::awaitable<void> HandleMinecraftMessage(ws::ConnPtr conn, std::int64_t status, std::int64_t cmdID,
                                                    std::int64_t dest, std::string playerUuid, std::int64_t cmdNumber,
                                                    std::string args) {
  // An if-chain rather than a switch: GCC 12 mishandles co_await beside locals of case blocks.
  if (dest == destBackend) {
    // The handler runs for every status: its lookup leaves a record behind even for a notice.
    const std::string answer = minecraftCommandHandler(cmdNumber, playerUuid);
    if (status != statusRequest) co_return;
    std::string reply = orvProtocol::SendMessageToJava(statusReply, cmdID, destNone, playerUuid, cmdNumber, answer);
    co_await writeOrWarn(conn, std::move(reply));
  } else if (dest == destVoice || dest == destMobile) {
    if (ws::ConnPtr page = getConnForDest(dest, playerUuid)) {
      std::string frame = orvProtocol::SendMessageToClient(status, cmdID, cmdNumber, args);
      co_await writeOrWarn(page, std::move(frame));
    } else {
      std::string bounce =
          orvProtocol::SendMessageToJava(statusUnreachable, cmdID, dest, playerUuid, cmdNumber, args);
      co_await writeOrWarn(conn, std::move(bounce));
    }
  } else if (dest == destProxy) {
    if (auto proxy = GetMinecraftClientByName(proxyName)) {
      std::string frame = orvProtocol::SendMessageToJava(status, cmdID, dest, playerUuid, cmdNumber, args);
      co_await writeOrWarn(proxy->Connection, std::move(frame));
    }
  }
  // Game frames to the lobby (11) and to unknown destinations are not relayed.
}

std::string getMinecraftServerNameByDest(std::int64_t dest) { return dest == destProxy ? proxyName : lobbyName; }

boost::asio::awaitable<void> SendMessageToServer(std::int64_t dest, std::string playerUuid, std::string args) {
  auto server = GetMinecraftClientByName(getMinecraftServerNameByDest(dest));
  if (!server) co_return;
  std::string notice =
      orvProtocol::SendMessageToJava(statusNotice, cmdIDNotice, destVoice, playerUuid, cmdWebSocketClosed, args);
  // The notice is best effort: a server that has just gone learns nothing from an error here.
  (void)co_await server->Connection->WriteBinary(std::move(notice));
}

boost::asio::awaitable<void> SendMessageToMinecraftServer(std::int64_t status, std::int64_t dest,
                                                          std::string playerUuid, std::int64_t cmdNumber,
                                                          std::string args) {
  std::string frame = orvProtocol::SendMessageToJava(status, cmdIDRestart, dest, playerUuid, cmdNumber, args);
  auto server = GetMinecraftClientByName(getMinecraftServerNameByDest(dest));
  if (!server) co_return;
  if (auto err = co_await server->Connection->WriteBinary(std::move(frame))) logger::Minecraft.Warning("err", err);
}

}  // namespace serverCommunication
