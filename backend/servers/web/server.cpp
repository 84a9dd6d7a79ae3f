#include "servers/web/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

#include "modules/logger/logger.h"
#include "modules/mongo/mongo.h"
#include "platform/cors/cors.h"
#include "platform/executors/executors.h"
#include "platform/http/App.h"
#include "routers/api/v1/login/login.h"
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

/// How long a page's attach waits for the roster's answer at most: past it, the page attaches
/// anyway (and a dead holder's notice, if any, goes from the roster when it gets there).
constexpr auto takeOverBound = std::chrono::seconds(1);

/// With the cluster on: the roster is asked whether the page's last holder died and was buried,
/// and if so that page's notice goes now, before its first frame. In the connection's own task,
/// so that no hub handler waits for the engine.
asio::awaitable<void> takeOverFromDeadHolder(const ws::ConnPtr& conn, const structs::WebClientDb& player) {
  const auto page = PageOf(conn->Cookie("token"), player);
  if (!page) co_return;
  const auto executor = co_await asio::this_coro::executor;
  auto asked = std::make_shared<asio::steady_timer>(executor, takeOverBound);
  serverCommunication::TakeOverPage(player.Uuid, *page, [asked] {
    asio::post(asked->get_executor(), [asked] { asked->cancel(); });
  });
  // Ends at the answer (the cancel) or at the bound, whichever comes first.
  (void)co_await asked->async_wait(asio::as_tuple(asio::use_awaitable));
}

/// The page's player is looked up here, in the connection's own task, before its register item
/// reaches the hub, so that a slow store holds up this page alone.
asio::awaitable<Register> lookUpPlayer(ws::ConnPtr conn) {
  auto [player, err] = co_await mongo::FindPlayerBySessionToken(conn->Cookie("token"));
  if (!err && !player.Uuid.empty() && serverCommunication::ClusterOn()) co_await takeOverFromDeadHolder(conn, player);
  co_return Register{std::move(conn), std::move(player), std::move(err)};
}

/// The pages' reader. Not a coroutine itself: the reader's frame is the only one the connection
/// keeps. At info a connection writes at most frameLineCap "message received" lines a second.
ws::Handler readWebSocket(std::int64_t frameLineCap) {
  return [frameLineCap](ws::ConnPtr conn) {
    return ReadUntilClosed(std::move(conn), lookUpPlayer, PutToHub,
                           ReaderLog{logger::Web, logger::Level::Info, true, &WebStats(), frameLineCap,
                                     logger::Level::Info});
  };
}

}  // namespace

void WebSocketServer(http::App& app, const serverConfig::WebServer& settings, const ListenerTimes& times,
                     std::int64_t frameLineCap) {
  const ListenerBounds bounds{settings.MaxMessageBytes, settings.MaxQueueBytes, settings.MaxFramesPerSecond,
                              settings.MaxBytesPerSecond};
  app.WebSocket("/ws", readWebSocket(frameLineCap),
                ConnectionLimits(bounds, times.WriteStall, logger::Web, WebStats()));
}

namespace {
std::shared_ptr<http::App> webApp;  // set once by RunServer
}  // namespace

bool Listening() { return webApp && webApp->Listening(); }

void StopListening() {
  if (webApp) webApp->StopListening();
}

void RunServer(const serverConfig::WebServer& settings, const std::string& gameAccessKey, bool debug,
               const ListenerTimes& times) {
  api::v1::login::StartLogins(settings);
  StartAdmission(settings);
  auto app = std::make_shared<http::App>("web");
  webApp = app;
  app->Configure(HttpSettings(times, logger::Web));
  const std::string origins = settings.HasAllowedOrigins ? settings.AllowedOrigins : placeholderOrigins;
  app->Use("/", cors::Middleware(cors::ParseOrigins(origins)));
  StartFrameLogClock();
  router::SetupWebRoutes(*app, gameAccessKey);
  app->Use("/ws", admitWebSocket);
  // Debug keeps every line.
  WebSocketServer(*app, settings, times, debug ? 0 : settings.MaxLoggedFramesPerSecond);
  // The process runs on without the web listener when it cannot listen; a fault in its accept
  // loop ends the process.
  executors::Spawn(
      executors::Io().get_executor(),
      [app, host = settings.Host]() -> asio::awaitable<void> { (void)co_await app->Listen(host); }, "web listener",
      executors::Ending::StopsService);
}

}  // namespace servers::web
