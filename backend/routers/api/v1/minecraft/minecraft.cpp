#include "routers/api/v1/minecraft/minecraft.h"

#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/logger/logger.h"
#include "modules/util/util.h"
#include "platform/http/Context.h"
#include "serverCommunication/minecraft.h"
#include "serverCommunication/protocolValues.h"

namespace api::v1::minecraft {

boost::asio::awaitable<void> RestartServer(http::Context& ctx) {
  namespace sc = serverCommunication;
  const std::string& accessKey = serverConfig::Cfg.Servers.MinecraftServer.AccessKey;
  // Route parameters are never empty, so an empty configured key admits nobody.
  if (accessKey.empty() || !util::EqualConstantTime(ctx.Params("accessKey"), accessKey)) {
    ctx.SendStatus(401);
    co_return;
  }
  const std::string serverName = ctx.Params("serverName");
  logger::Minecraft.Info("RestartServer msg", serverName, ctx.Hostname(), ctx.IP());
  sc::SendMessageToMinecraftServer(sc::statusNotice, sc::destProxy, "", sc::cmdRestartServer, serverName);
  ctx.SendStatus(200);
}

}  // namespace api::v1::minecraft
