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
  switch (dest) {
    case destBackend: {
      // The handler runs for every status: its lookup leaves a record behind even for a notice.
      const std::string answer = minecraftCommandHandler(cmdNumber, playerUuid);
      if (status != statusRequest) co_return;
      co_await writeOrWarn(conn,
                           orvProtocol::SendMessageToJava(statusReply, cmdID, destNone, playerUuid, cmdNumber, answer));
      co_return;
    }
    case destVoice:
    case destMobile: {
      if (auto page = getConnForDest(dest, playerUuid)) {
        co_await writeOrWarn(page, orvProtocol::SendMessageToClient(status, cmdID, cmdNumber, args));
      } else {
        co_await writeOrWarn(conn, orvProtocol::SendMessageToJava(statusUnreachable, cmdID, dest, playerUuid,
                                                                  cmdNumber, args));
      }
      co_return;
    }
    case destProxy: {
      if (auto proxy = GetMinecraftClientByName(proxyName)) {
        co_await writeOrWarn(proxy->Connection,
                             orvProtocol::SendMessageToJava(status, cmdID, dest, playerUuid, cmdNumber, args));
      }
      co_return;
    }
    default:
      // Game frames to the lobby (11) and to unknown destinations are not relayed.
      co_return;
  }
}

std::string getMinecraftServerNameByDest(std::int64_t dest) { return dest == destProxy ? proxyName : lobbyName; }

boost::asio::awaitable<void> SendMessageToServer(std::int64_t dest, std::string playerUuid, std::string args) {
  auto server = GetMinecraftClientByName(getMinecraftServerNameByDest(dest));
  if (!server) co_return;
  // The notice is best effort: a server that has just gone learns nothing from an error here.
  (void)co_await server->Connection->WriteBinary(
      orvProtocol::SendMessageToJava(statusNotice, cmdIDNotice, destVoice, playerUuid, cmdWebSocketClosed, args));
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
