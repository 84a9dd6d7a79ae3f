// The frame path for game servers, after the hub: the game hub's handlers. A frame is decoded
// (orvProtocol.cpp) and routed inline by serverCommunication/minecraft.cpp.

#include "servers/minecraft/socketHub.h"

#include "modules/cache/cache.h"
#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/logger/logger.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "modules/util/redact.h"
#include "serverCommunication/crossing.h"
#include "serverCommunication/minecraft.h"
#include "servers/hub.h"

namespace servers::minecraft {

namespace {

/// A query value the game server chose, as its debug lines may show it.
std::string loggable(const std::string& value) {
  return util::RedactForLog(value, serverConfig::Cfg.Servers.MinecraftServer.AccessKey);
}

void registerServer(const Register& item) {
  const ws::ConnPtr& conn = item.conn;
  const std::string name = conn->Query("s");
  cache::Registries().RegisterServer(std::make_shared<structs::MinecraftClient>(structs::MinecraftClient{name, conn}));
  serverCommunication::HoldServer(name);
  if (logger::Enabled(logger::Level::Debug))
    logger::Minecraft.Debug("connection registered ", loggable(conn->Query("c")), conn->Describe());
}

/// The game router runs here, in the hub: its writes only queue their frames.
void routeFrame(const structs::SocketBroadcastData& item) {
  if (item.LogLine) logger::Minecraft.Debug("message received", logger::Bytes{item.Msg});
  auto frame = orvProtocol::DecodeJavaMessage(item.Msg);
  if (!frame) {
    logger::Minecraft.Warning("game frame shorter than 40 bytes dropped, length", item.Msg.size());
    return;
  }
  if (!serverCommunication::ClusterRoutes()) return;  // this node just woke from a sleep: it closes everything
  serverCommunication::HandleMinecraftMessage(item.Conn, frame->status, frame->cmdID, frame->dest, frame->playerUuid,
                                              frame->cmdNumber, frame->args);
}

void unregisterServer(const ws::ConnPtr& conn) {
  for (const auto& name : cache::Registries().UnregisterServer(conn)) {
    serverCommunication::ReleaseServer(name);
    logger::Minecraft.Debug("connection unregistered", loggable(name), loggable(conn->Query("s")));
  }
  serverCommunication::SenderGone(conn.get());
}

const Hub& hub() {
  static const Hub theHub(logger::Minecraft, HubHandlers{registerServer, routeFrame, unregisterServer});
  return theHub;
}

}  // namespace

void PutToHub(HubItem item) { hub().Take(item); }

}  // namespace servers::minecraft
