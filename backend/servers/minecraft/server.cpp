#include "servers/minecraft/server.h"

#include <memory>

#include "modules/logger/logger.h"
#include "modules/util/redact.h"
#include "modules/util/util.h"
#include "platform/http/App.h"
#include "serverCommunication/crossing.h"
#include "servers/frameLog.h"
#include "servers/limits.h"
#include "servers/minecraft/socketHub.h"
#include "servers/reader.h"

namespace servers::minecraft {

namespace {

/// Admits a game server by its access key. An empty configured key admits nobody:
/// otherwise any peer could register as "proxy-1".
http::Handler admission(std::string accessKey) {
  return [accessKey = std::move(accessKey)](http::Context& ctx) -> boost::asio::awaitable<void> {
    // Written before the key is tested: a peer that misplaced its key into s would have it logged.
    logger::Minecraft.Info("server name", util::RedactForLog(ctx.Query("s"), accessKey));
    if (accessKey.empty() || !util::EqualConstantTime(ctx.Query("ak"), accessKey)) {
      ctx.SendStatus(401);
      co_return;
    }
    if (!ctx.IsWebSocketUpgrade()) {
      ctx.SendStatus(426);
      co_return;
    }
    if (!serverCommunication::ClusterServing()) {
      ctx.SendStatus(503);  // cut off from the other nodes, as for pages
      co_return;
    }
    co_await ctx.Next();
  };
}

boost::asio::awaitable<Register> asItIs(ws::ConnPtr conn) { co_return Register{std::move(conn), {}, {}}; }

/// The game servers' reader, handing to hub. Not a coroutine itself: the reader's frame is the
/// only one a connection keeps.
ws::Handler readGameServer(HandToHub hub, std::int64_t frameLineCap) {
  return [hub = std::move(hub), frameLineCap](ws::ConnPtr conn) {
    // The game servers' line is a debug line; its cap, off by default, applies at debug too.
    return ReadUntilClosed(std::move(conn), asItIs, hub,
                           ReaderLog{logger::Minecraft, logger::Level::Warning, false, &MinecraftStats(), frameLineCap,
                                     logger::Level::Debug});
  };
}

}  // namespace

void WebSocketServer(http::App& app, const serverConfig::MinecraftServer& settings, const ListenerTimes& times) {
  const ListenerBounds bounds{settings.MaxMessageBytes, settings.MaxQueueBytes, settings.MaxFramesPerSecond,
                              settings.MaxBytesPerSecond};
  app.WebSocket("/ws", readGameServer(GameHub(settings.AccessKey), settings.MaxLoggedFramesPerSecond),
                ConnectionLimits(bounds, times.WriteStall, logger::Minecraft, MinecraftStats()));
}

namespace {
std::shared_ptr<http::App> minecraftApp;  // set once by RunServer
}  // namespace

bool Listening() { return minecraftApp && minecraftApp->Listening(); }

void StopListening() {
  if (minecraftApp) minecraftApp->StopListening();
}

boost::asio::awaitable<void> RunServer(serverConfig::MinecraftServer settings, ListenerTimes times) {
  StartFrameLogClock();
  if (settings.AccessKey.empty()) logger::Minecraft.Warning("access_key is empty: every game server is refused");

  minecraftApp = std::make_shared<http::App>("minecraft");
  http::App& app = *minecraftApp;
  app.Configure(HttpSettings(times, logger::Minecraft));
  app.Use("/ws", admission(settings.AccessKey));
  WebSocketServer(app, settings, times);
  (void)co_await app.Listen(settings.Host);  // the process ends when this returns, whatever the reason
}

}  // namespace servers::minecraft
