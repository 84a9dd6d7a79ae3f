/*
 * Checks how a TaskEnd completion handler treats a coroutine's end: an exception must print a line
 * naming the task and exit with status 1, a normal return must let the program go on. Both tests
 * pass a callable through runTask, which runs it on its own io_context.
 */
#include "load/fatal.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace bench::load {
namespace {

namespace asio = boost::asio;

/// A task that gives the loop a turn first, so that `end` runs in the coroutine's own
/// continuation and not in co_spawn's caller.
asio::awaitable<void> endingWith(std::function<void()> end) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  end();
}

void runTask(std::function<void()> end) {
  asio::io_context io;
  asio::co_spawn(io, endingWith(std::move(end)), TaskEnd{"paced relay sender"});
  // Returns once no work is left, so `end` and whatever it captured by reference are finished with
  // before runTask returns.
  io.run();
}

struct Throw {
  const char* what;
  std::function<void()> end;
  // A regex for the child's stderr, anchored at both ends so that extra output fails too.
  const char* line;
};

void PrintTo(const Throw& t, std::ostream* os) { *os << t.what << " throw"; }

class TaskEndDeathTest : public testing::TestWithParam<Throw> {};

TEST_P(TaskEndDeathTest, AFaultOfAnyTypeEndsTheRunWithStatus1AfterALineNamingTheTask) {
  // Re-executes the test binary for the child instead of continuing from a bare fork, which is
  // risky once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runTask(GetParam().end), testing::ExitedWithCode(1), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Throws, TaskEndDeathTest,
    testing::Values(Throw{"std", [] { throw std::runtime_error("socket gone"); },
                          "^relayLoad: fault: paced relay sender: socket gone\n$"},
                    Throw{"other", [] { throw 7; }, "^relayLoad: fault: paced relay sender: unknown exception\n$"}),
    [](const testing::TestParamInfo<Throw>& info) { return std::string(info.param.what); });

TEST(TaskEnd, ATaskThatEndsWellLeavesTheRunGoing) {
  bool ran = false;
  runTask([&ran] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace bench::load
