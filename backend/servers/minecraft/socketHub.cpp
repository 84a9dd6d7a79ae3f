#include "servers/minecraft/socketHub.h"

#include <mutex>
#include <vector>

#include "modules/cache/cache.h"
#include "modules/logger/logger.h"
#include "modules/orvProtocol/orvProtocol.h"
#include "platform/async/HandOver.h"
#include "serverCommunication/minecraft.h"

namespace servers::minecraft {

namespace {

async::HandOver<HubItem>& queue() {
  static async::HandOver<HubItem> q;
  return q;
}

void registerServer(const ws::ConnPtr& conn) {
  std::string name = conn->Query("s");
  auto client = std::make_shared<structs::MinecraftClient>(structs::MinecraftClient{name, conn});
  {
    std::lock_guard lock(cache::Lock);
    cache::MinecraftClients.insert_or_assign(std::move(name), std::move(client));
  }
  logger::Minecraft.Debug("connection registered ", conn->Query("c"), conn->Describe());
}

boost::asio::awaitable<void> routeFrame(const structs::SocketBroadcastData& item) {
  logger::Minecraft.Debug("message received", logger::Bytes{item.Msg});
  auto frame = orvProtocol::DecodeJavaMessage(item.Msg);
  if (!frame) {
    logger::Minecraft.Warning("game frame shorter than 40 bytes dropped, length", item.Msg.size());
    co_return;
  }
  co_await serverCommunication::HandleMinecraftMessage(item.Conn, frame->status, frame->cmdID, frame->dest,
                                                       std::move(frame->playerUuid), frame->cmdNumber,
                                                       std::move(frame->args));
}

void unregisterServer(const ws::ConnPtr& conn) {
  // Only entries that still hold this connection go: a server replaced under its name keeps its entry.
  std::vector<std::string> removed;
  {
    std::lock_guard lock(cache::Lock);
    std::erase_if(cache::MinecraftClients, [&](const auto& entry) {
      if (entry.second->Connection != conn) return false;
      removed.push_back(entry.first);
      return true;
    });
  }
  for (const auto& name : removed) logger::Minecraft.Debug("connection unregistered", name, conn->Query("s"));
}

}  // namespace

boost::// Returns the hand-over itself rather than wrapping it in a coroutine of its own.
asio::awaitable<void> PutToHub(HubItem item) { return queue().Put(std::move(item)); }

boost::asio::awaitable<void> RunHub() {
  for (;;) {
    HubItem item = co_await queue().Take();
    // A fault in one item must not end the hub: every reader would wait on it forever.
    try {
      if (auto* reg = std::get_if<Register>(&item)) {
        registerServer(reg->conn);
      } else if (auto* data = std::get_if<structs::SocketBroadcastData>(&item)) {
        co_await routeFrame(*data);
      } else {
        unregisterServer(std::get<Unregister>(item).conn);
      }
    } catch (const std::exception& e) {
      logger::Minecraft.Error("hub:", e.what());
    }
  }
}

}  // namespace servers::minecraft
