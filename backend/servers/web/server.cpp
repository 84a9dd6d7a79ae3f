#include "servers/web/server.h"

#include <boost/asio/io_context.hpp>

#include <memory>

#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/logger/logger.h"
#include "modules/mongo/mongo.h"
#include "platform/cors/cors.h"
#include "platform/executors/executors.h"
#include "platform/http/App.h"
#include "routers/router/router.h"
#include "serverCommunication/crossing.h"
#include "servers/frameLog.h"
#include "servers/limits.h"
#include "servers/reader.h"
#include "servers/web/admission.h"
#include "servers/web/socketHub.h"

namespace servers::web {

namespace asio = boost::asio;

namespace {

/// Used when config.yaml lists no page origins: placeholders that match no real page.
constexpr const char* placeholderOrigins =
    "https://voice.dev.example.invalid, https://voice.example.invalid, "
    "https://mobile.dev.example.invalid, https://mobile.example.invalid";

/// The page's player is looked up here, in the connection's own task, before its register item
/// reaches the hub, so that a slow store holds up this page alone.
asio::awaitable<Register> lookUpPlayer(ws::ConnPtr conn) {
  auto [player, err] = co_await mongo::FindPlayerBySessionToken(conn->Cookie("token"));
  co_return Register{std::move(conn), std::move(player), std::move(err)};
}

// Not a coroutine itself: the reader's frame is the only one the connection keeps.
asio::awaitable<void> readWebSocket(ws::ConnPtr conn) {
  // Debug keeps every line; at info a connection writes at most its cap of them a second.
  static const std::int64_t frameLineCap =
      serverConfig::Cfg.Debug ? 0 : serverConfig::Cfg.Servers.WebServer.MaxLoggedFramesPerSecond;
  return ReadUntilClosed(std::move(conn), lookUpPlayer, PutToHub,
                         ReaderLog{logger::Web, logger::Level::Info, true, &WebStats(), frameLineCap, logger::Level::Info});
}

}  // namespace

void WebSocketServer(http::App& app) {
  const auto& cfg = serverConfig::Cfg.Servers.WebServer;
  app.WebSocket("/ws", readWebSocket, ConnectionLimits({cfg.MaxMessageBytes, cfg.MaxQueueBytes, cfg.MaxFramesPerSecond, cfg.MaxBytesPerSecond}, logger::Web, WebStats()));
}

namespace {
std::shared_ptr<http::App> webApp;  // set once by RunServer
}  // namespace

bool Listening() { return webApp && webApp->Listening(); }

void StopListening() {
  if (webApp) webApp->StopListening();
}

void RunServer() {
  const auto& cfg = serverConfig::Cfg.Servers.WebServer;
  auto app = std::make_shared<http::App>("web");
  webApp = app;
  app->Configure(HttpSettings(logger::Web));
  app->Use("/", cors::Middleware(cors::ParseOrigins(cfg.HasAllowedOrigins ? cfg.AllowedOrigins : placeholderOrigins)));
  StartFrameLogClock();
  router::SetupWebRoutes(*app);
  app->Use("/ws", admitWebSocket);
  WebSocketServer(*app);
  // The process runs on without the web listener when it cannot listen; a fault in its accept
  // loop ends the process.
  executors::Spawn(
      executors::Io().get_executor(),
      [app, host = cfg.Host]() -> asio::awaitable<void> { (void)co_await app->Listen(host); }, "web listener",
      executors::Ending::StopsService);
}

}  // namespace servers::web
