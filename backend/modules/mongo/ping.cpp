#include <atomic>
#include <functional>
#include <memory>

#include "modules/mongo/client.h"
#include "modules/mongo/mongo.h"
#include "platform/executors/executors.h"

namespace mongo {

namespace {
// A store that does not answer would otherwise collect a blocked pool thread per readiness probe.
std::atomic<bool> pingOut{false};
}  // namespace

boost::asio::awaitable<errors::Error> Ping(std::chrono::milliseconds limit) {
  if (PlayersCollection == nullptr) co_return errors::Error("the store is not open");
  if (pingOut.exchange(true)) co_return errors::Error("the store has not answered an earlier ping yet");
  auto answer = std::make_shared<errors::Error>();
  std::function<void()> ping = [answer] {
    *answer = PlayersCollection->PingBlocking();
    pingOut = false;
  };
  if (!co_await executors::RunBlockingFor(std::move(ping), limit))
    co_return errors::Error("the store did not answer a ping within " + std::to_string(limit.count()) + " ms");
  co_return *answer;
}

}  // namespace mongo
