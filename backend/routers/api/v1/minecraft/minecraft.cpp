#include "routers/api/v1/minecraft/minecraft.h"

#include <utility>

#include "modules/logger/logger.h"
#include "modules/util/redact.h"
#include "modules/util/util.h"
#include "platform/http/Context.h"
#include "serverCommunication/minecraft.h"
#include "serverCommunication/protocolValues.h"

namespace api::v1::minecraft {

namespace {

boost::asio::awaitable<void> restartServer(http::Context& ctx, const std::string& accessKey) {
  namespace sc = serverCommunication;
  // Route parameters are never empty, so an empty configured key admits nobody.
  if (accessKey.empty() || !util::EqualConstantTime(ctx.Params("accessKey"), accessKey)) {
    ctx.SendStatus(401);
    co_return;
  }
  const std::string serverName = ctx.Params("serverName");
  // The caller holds the key and may put anything into the name or X-Forwarded-Host.
  logger::Minecraft.Info("RestartServer msg", util::RedactForLog(serverName, accessKey),
                         util::RedactForLog(ctx.Hostname(), accessKey, util::hostShape), ctx.IP());
  sc::SendMessageToMinecraftServer(sc::statusNotice, sc::destProxy, "", sc::cmdRestartServer, serverName);
  ctx.SendStatus(200);
}

}  // namespace

http::Handler RestartServer(std::string accessKey) {
  return [accessKey = std::move(accessKey)](http::Context& ctx) { return restartServer(ctx, accessKey); };
}

}  // namespace api::v1::minecraft
