// The frame path for game servers, after the hub: the game hub's handlers. A frame is decoded
// (orvProtocol.cpp) and routed inline by serverCommunication/minecraft.cpp.

#include "servers/minecraft/socketHub.h"

#include <memory>
#include <utility>

#include "modules/cache/cache.h"
#include "modules/logger/logger.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "modules/util/redact.h"
#include "serverCommunication/crossing.h"
#include "serverCommunication/minecraft.h"
#include "servers/hub.h"

namespace servers::minecraft {

namespace {

/// A query value the game server chose, as its debug lines may show it.
std::string loggable(const std::string& value, const std::string& accessKey) {
  return util::RedactForLog(value, accessKey);
}

void registerServer(const Register& item, const std::string& accessKey) {
  const ws::ConnPtr& conn = item.conn;
  const std::string name = conn->Query("s");
  // A fenced or just woken node has told every connection to go: this one registers nothing.
  if (!serverCommunication::ClusterAttaches()) return;
  cache::Registries().RegisterServer(std::make_shared<structs::MinecraftClient>(structs::MinecraftClient{name, conn}));
  serverCommunication::HoldServer(name);
  if (logger::Enabled(logger::Level::Debug))
    logger::Minecraft.Debug("connection registered ", loggable(conn->Query("c"), accessKey), conn->Describe());
}

/// The game router runs here, in the hub: its writes only queue their frames.
void routeFrame(const structs::SocketBroadcastData& item) {
  if (item.LogLine) logger::Minecraft.Debug("message received", logger::Bytes{item.Msg});
  auto frame = orvProtocol::DecodeJavaMessage(item.Msg);
  if (!frame) {
    logger::Minecraft.Warning("game frame shorter than 40 bytes dropped, length", item.Msg.size());
    return;
  }
  // This node just woke from a sleep, or fenced: it closes every connection it had.
  if (!serverCommunication::ClusterRoutes(*item.Conn)) return;
  serverCommunication::HandleMinecraftMessage(item.Conn, frame->status, frame->cmdID, frame->dest, frame->playerUuid,
                                              frame->cmdNumber, frame->args);
}

void unregisterServer(const ws::ConnPtr& conn, const std::string& accessKey) {
  for (const auto& name : cache::Registries().UnregisterServer(conn)) {
    serverCommunication::ReleaseServer(name);
    logger::Minecraft.Debug("connection unregistered", loggable(name, accessKey), loggable(conn->Query("s"), accessKey));
  }
  serverCommunication::SenderGone(conn.get());
}

}  // namespace

HandToHub GameHub(std::string accessKey) {
  auto key = std::make_shared<const std::string>(std::move(accessKey));
  auto hub = std::make_shared<const Hub>(
      logger::Minecraft,
      HubHandlers{[key](const Register& item) { registerServer(item, *key); }, routeFrame,
                  [key](const ws::ConnPtr& conn) { unregisterServer(conn, *key); }});
  return [hub](HubItem item) { hub->Take(item); };
}

}  // namespace servers::minecraft
