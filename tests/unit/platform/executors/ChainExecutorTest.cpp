#include "platform/executors/ChainExecutor.h"

#include <gtest/gtest.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;

// Completions chained from the context's own thread: never inside the call that chains them,
// in order, and those chained while the chain runs before anything posted to the context
// meanwhile (no turn of its loop between them).
TEST(ChainExecutor, RunsChainedWorkInOrderAfterTheCallerWithoutATurnOfTheLoop) {
  asio::io_context io(1);
  const executors::ChainExecutor chain(io);
  std::string log;
  asio::post(io, [&] {
    asio::post(chain, [&] {
      log += "A";
      asio::post(chain, [&] { log += "C"; });
    });
    asio::post(io, [&] { log += "X"; });  // an ordinary handler of the loop, posted in between
    asio::post(chain, [&] { log += "B"; });
    log += "caller ";
  });
  io.run();
  EXPECT_EQ(log, "caller ABCX");
}

// What Asio dispatches through it with blocking.possibly (an operation that completed through
// the reactor) runs at once on the context's thread; from any other thread it runs there.
TEST(ChainExecutor, DispatchRunsAtOnceOnItsThreadAndElsewhereOnItsThread) {
  asio::io_context io(1);
  const executors::ChainExecutor chain(io);
  std::string log;
  asio::post(io, [&] {
    asio::dispatch(chain, [&] { log += "dispatched "; });
    log += "caller";
  });
  io.run();
  EXPECT_EQ(log, "dispatched caller");

  io.restart();
  std::thread::id ranOn;
  std::thread other([&] { asio::post(chain, [&] { ranOn = std::this_thread::get_id(); }); });
  other.join();
  io.run();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// A chained completion that throws reaches the loop as any handler's exception would; what was
// chained behind it still runs, in a later turn.
TEST(ChainExecutor, WorkChainedBehindAFaultStillRuns) {
  asio::io_context io(1);
  const executors::ChainExecutor chain(io);
  std::string log;
  asio::post(io, [&] {
    asio::post(chain, [&] { log += "A"; });
    asio::post(chain, [] { throw std::runtime_error("fault"); });
    asio::post(chain, [&] { log += "B"; });
  });
  EXPECT_THROW(io.run(), std::runtime_error);
  io.run();
  EXPECT_EQ(log, "AB");
}

}  // namespace
