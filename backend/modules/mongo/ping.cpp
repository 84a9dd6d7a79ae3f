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

/// Owned by the ping's work: a ping refused, or dropped unstarted because its caller gave up,
/// frees the next one as the work is destroyed.
struct PingOut {
  PingOut() = default;
  PingOut(const PingOut&) = delete;
  PingOut& operator=(const PingOut&) = delete;
  ~PingOut() {
    if (!cleared) pingOut = false;
  }
  bool cleared = false;  // by the work itself, which ran
};
}  // namespace

boost::asio::awaitable<errors::Error> Ping(std::chrono::milliseconds limit) {
  if (PlayersCollection == nullptr) co_return errors::Error("the store is not open");
  if (pingOut.exchange(true)) co_return errors::Error("the store has not answered an earlier ping yet");
  auto answer = std::make_shared<errors::Error>();
  auto out = std::make_shared<PingOut>();
  std::function<void()> ping = [answer, out] {
    *answer = PlayersCollection->PingBlocking();
    // Before the caller resumes; the next ping may have begun by the time the work is destroyed.
    out->cleared = true;
    pingOut = false;
  };
  out.reset();  // the work holds the only reference
  // On the logins' lane: a flood of page commands or of unknown cookies does not make the store
  // look unready.
  const executors::BlockingEnd end = co_await executors::RunBlockingFor(executors::Lane::Login, std::move(ping), limit);
  if (end == executors::BlockingEnd::Refused) co_return errors::Error(errors::Kind::Refused, refusedText);
  if (end != executors::BlockingEnd::Done)
    co_return errors::Error(errors::Kind::TimedOut,
                            "the store did not answer a ping within " + std::to_string(limit.count()) + " ms");
  co_return *answer;
}

}  // namespace mongo
