#include "servers/minecraft/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/logger/logger.h"
#include "modules/util/util.h"
#include "platform/executors/Executors.h"
#include "platform/http/App.h"
#include "servers/minecraft/socketHub.h"
#include "servers/reader.h"

namespace servers::minecraft {

namespace {

/// Admits a game server by its access key. An empty configured key admits nobody:
/// otherwise any peer could register as "proxy-1".
http::Handler admission(std::string accessKey) {
  return [accessKey = std::move(accessKey)](http::Context& ctx) -> boost::asio::awaitable<void> {
    logger::Minecraft.Info("server name", ctx.Query("s"));
    if (accessKey.empty() || !util::EqualConstantTime(ctx.Query("ak"), accessKey)) {
      ctx.SendStatus(401);
      co_return;
    }
    if (!ctx.IsWebSocketUpgrade()) {
      ctx.SendStatus(426);
      co_return;
    }
    co_await ctx.Next();
  };
}

boost::asio::awaitable<void> readGameServer(ws::ConnPtr conn) {
  co_await ReadUntilClosed(std::move(conn), PutToHub, ReaderLog{logger::Minecraft, logger::Level::Warning, false});
}

}  // namespace

void WebSocketServer(http::App& app) { app.WebSocket("/ws", readGameServer); }

boost::asio::awaitable<void> RunServer() {
  const auto& cfg = serverConfig::Cfg.Servers.MinecraftServer;
  if (cfg.AccessKey.empty()) logger::Minecraft.Warning("access_key is empty: every game server is refused");

  http::App app("minecraft");
  app.Use("/ws", admission(cfg.AccessKey));
  boost::asio::co_spawn(executors::Io(), RunHub(), boost::asio::detached);
  WebSocketServer(app);
  (void)co_await app.Listen(cfg.Host);  // the process ends when this returns, whatever the reason
}

}  // namespace servers::minecraft
