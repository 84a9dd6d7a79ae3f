#include "main/gracefulStop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "modules/logger/logger.h"
#include "platform/executors/executors.h"
#include "platform/http/webSocket.h"
#include "serverCommunication/crossing.h"
#include "serverCommunication/web.h"
#include "servers/minecraft/server.h"
#include "servers/web/server.h"

namespace startup {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int goingAway = 1001;
constexpr auto pollEvery = std::chrono::milliseconds(20);
// The peers' side of the closing handshake: each connection drops a silent peer after 1 s.
constexpr auto closeHandshakes = std::chrono::seconds(2);

std::atomic<bool> stopping{false};

/// Waits until done() or until `limit` has passed; true when done.
asio::awaitable<bool> waitUntil(const std::function<bool()>& done, Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) co_return false;
    timer.expires_after(pollEvery);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

asio::awaitable<void> stop(const char* signalName, std::chrono::milliseconds grace) {
  logger::Web.Info("stopping on", signalName);
  servers::web::StopListening();
  servers::minecraft::StopListening();

  // Pages stay connected meanwhile, so that a command that waits can still be answered.
  const std::function<bool()> commandsDone = [] { return serverCommunication::WaitingCommands() == 0; };
  if (!co_await waitUntil(commandsDone, grace))
    logger::Web.Info("stopping: commands still waiting, not answered:", serverCommunication::WaitingCommands());

  ws::CloseAll(goingAway);
  const std::function<bool()> allClosed = [] { return ws::OpenCount() == 0; };
  co_await waitUntil(allClosed, closeHandshakes);
  // The pages' notices that crossed are in the link's buffer: written before the process goes.
  serverCommunication::LeaveCluster();
  const std::function<bool()> linkDrained = serverCommunication::ClusterDrained;
  co_await waitUntil(linkDrained, closeHandshakes);
  executors::StopIo();
}

asio::awaitable<void> awaitSignals(std::chrono::milliseconds grace) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
  auto [ec, first] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  stopping = true;
  auto ex = co_await asio::this_coro::executor;
  // A stop that fails half-way would leave the process running without listeners.
  executors::Spawn(ex, stop(first == SIGTERM ? "SIGTERM" : "SIGINT", grace), "graceful stop",
                   executors::Ending::StopsService);
  auto [again, second] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (again) co_return;
  // The second signal ends it at once, with the signal's own outcome.
  logger::Flush();
  ::signal(second, SIG_DFL);
  ::raise(second);
}

}  // namespace

void StopGracefullyOnSignals(std::chrono::milliseconds grace) {
  executors::Spawn(executors::Io().get_executor(), awaitSignals(grace), "signal watcher",
                   executors::Ending::StopsService);
}

bool Stopping() { return stopping.load(); }

}  // namespace startup
