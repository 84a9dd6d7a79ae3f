// The frame path for game frames, after the game hub: the game router. It finds the destination
// through the registry (cache.cpp) and queues the frame on that connection (wsConnection.cpp);
// a frame for a page goes to the page's own thread first (pageDelivery.cpp).

#include "serverCommunication/minecraft.h"

#include "modules/cache/cache.h"
#include "modules/logger/logger.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "serverCommunication/crossing.h"
#include "serverCommunication/pageDelivery.h"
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

std::shared_ptr<structs::MinecraftClient> LocalMinecraftClient(const std::string& name) {
  auto found = cache::Registries().FindServer(name);
  if (found) logger::Minecraft.Debug("return mc client", found->Name);
  return found;
}

std::shared_ptr<structs::MinecraftClient> MinecraftClientHere(const std::string& name) {
  return ClusterOn() ? LocalMinecraftClient(name) : GetMinecraftClientByName(name);
}

std::string minecraftCommandHandler(std::int64_t cmdNumber, const std::string& playerUuid) {
  if (cmdNumber == cmdWebConnected) return IsVoiceAndMobileSocketConnected(playerUuid) ? "1" : "0";
  return "default";
}

namespace {

void writeOrWarn(const ws::ConnPtr& conn, std::string frame) {
  if (auto err = conn->WriteBinary(std::move(frame))) logger::Minecraft.Warning("write:", err);
}

/// A frame back to the game server whose frame is being routed, in the order of its frames.
void reply(const ws::ConnPtr& conn, std::string frame) {
  if (!ClusterOn()) {
    writeOrWarn(conn, std::move(frame));
    return;
  }
  ToSender(conn, [conn, frame = std::move(frame)]() mutable { writeOrWarn(conn, std::move(frame)); });
}

/// Command 10 with the cluster on: "1" at once when a page is here, else the other nodes are
/// asked and the answer follows in the server's order.
void answerWebConnected(const ws::ConnPtr& conn, std::int64_t status, std::int64_t cmdID, const std::string& playerUuid,
                        std::int64_t cmdNumber) {
  const bool here = IsVoiceAndMobileSocketConnected(playerUuid);
  if (status != statusRequest) return;
  auto answer = [conn, cmdID, playerUuid, cmdNumber](bool connected) {
    writeOrWarn(conn, orvProtocol::SendMessageToJava(statusReply, cmdID, destNone, playerUuid, cmdNumber,
                                                     connected ? "1" : "0"));
  };
  if (here) {
    ToSender(conn, [answer] { answer(true); });
    return;
  }
  ProbeEitherPage(conn, playerUuid, answer);
}

}  // namespace

void HandleMinecraftMessage(const ws::ConnPtr& conn, std::int64_t status, std::int64_t cmdID, std::int64_t dest,
                            const std::string& playerUuid, std::int64_t cmdNumber, const std::string& args) {
  if (dest == destBackend) {
    if (ClusterOn() && cmdNumber == cmdWebConnected) {
      answerWebConnected(conn, status, cmdID, playerUuid, cmdNumber);
      return;
    }
    // The handler runs for every status: its lookup leaves a record behind even for a notice.
    const std::string answer = minecraftCommandHandler(cmdNumber, playerUuid);
    if (status != statusRequest) return;
    reply(conn, orvProtocol::SendMessageToJava(statusReply, cmdID, destNone, playerUuid, cmdNumber, answer));
  } else if (dest == destVoice || dest == destMobile) {
    if (ws::ConnPtr page = getConnForDest(dest, playerUuid)) {
      // Encoded and queued on the page's own thread: one game server's frames for every page are
      // read on one thread, and what each page costs is spread over the pages' threads.
      DeliverToPage(std::move(page), status, cmdID, cmdNumber, args);
    } else if (ClusterOn()) {
      // The bounce is re-encoded from the frame as it came, every field echoed.
      const cluster::Key key{dest == destVoice ? cluster::KeyKind::Voice : cluster::KeyKind::Mobile, playerUuid};
      CrossOrWarn(conn, key, cluster::RouteLogger::Minecraft, orvProtocol::SendMessageToClient(status, cmdID, cmdNumber, args),
                  BounceKind::PageAway, [conn, cmdID, dest, playerUuid, cmdNumber, args] {
                    writeOrWarn(conn, orvProtocol::SendMessageToJava(statusUnreachable, cmdID, dest, playerUuid,
                                                                     cmdNumber, args));
                  });
    } else {
      writeOrWarn(conn, orvProtocol::SendMessageToJava(statusUnreachable, cmdID, dest, playerUuid, cmdNumber, args));
    }
  } else if (dest == destProxy) {
    std::string frame = orvProtocol::SendMessageToJava(status, cmdID, dest, playerUuid, cmdNumber, args);
    if (auto proxy = MinecraftClientHere(proxyName)) {
      writeOrWarn(proxy->Connection, std::move(frame));
    } else if (ClusterOn()) {
      CrossOrWarn(conn, {cluster::KeyKind::Server, proxyName}, cluster::RouteLogger::Minecraft, std::move(frame),
                  BounceKind::ServerNil, [] { logger::Minecraft.Warning("mc client nil"); });
    }
  }
  // Game frames to the lobby (11) and to unknown destinations are not relayed.
}

std::string getMinecraftServerNameByDest(std::int64_t dest) { return dest == destProxy ? proxyName : lobbyName; }

void SendMessageToServer(std::int64_t dest, const std::string& playerUuid, cache::Page page) {
  const std::string name = getMinecraftServerNameByDest(dest);
  const char* pageCode = page == cache::Page::Voice ? "2" : "1";
  std::string frame =
      orvProtocol::SendMessageToJava(statusNotice, cmdIDNotice, destVoice, playerUuid, cmdWebSocketClosed, pageCode);
  auto server = MinecraftClientHere(name);
  // The notice is best effort: a server that has just gone learns nothing from an error here.
  if (server)
    (void)server->Connection->WriteBinary(std::move(frame));
  else if (ClusterOn())
    CrossNotice({cluster::KeyKind::Server, name}, std::move(frame), playerUuid, page);
}

void SendMessageToMinecraftServer(std::int64_t status, std::int64_t dest, const std::string& playerUuid,
                                  std::int64_t cmdNumber, const std::string& args) {
  const std::string name = getMinecraftServerNameByDest(dest);
  std::string frame = orvProtocol::SendMessageToJava(status, cmdIDRestart, dest, playerUuid, cmdNumber, args);
  if (auto server = MinecraftClientHere(name)) {
    if (auto err = server->Connection->WriteBinary(std::move(frame))) logger::Minecraft.Warning("err", err);
  } else if (ClusterOn() && !CrossUnowned({cluster::KeyKind::Server, name}, std::move(frame))) {
    logger::Minecraft.Warning("err", errors::Error("cluster link: down, restart order not sent"));
  }
}

}  // namespace serverCommunication
