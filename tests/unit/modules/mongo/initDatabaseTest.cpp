#include "modules/mongo/mongo.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>

#include "FerretServer.h"
#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/mongo/client.h"
#include "modules/mongo/players.h"
#include "runToEnd.h"
#include "SharedStore.h"
#include "StderrCapture.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

TEST(GetConnectionURI, InsertsTheValuesAsTheyStand) {
  struct Case {
    serverConfig::MongoDB cfg;
    std::string uri;
  };
  const Case cases[] = {
      {{"db.example", "27017", "relay", "user", "secret"},
       "mongodb://user:secret@db.example:27017/?maxPoolSize=20&w=majority&authSource=relay"},
      {{"h", "1", "d", "us%40er", "p/w@x:y"}, "mongodb://us%40er:p/w@x:y@h:1/?maxPoolSize=20&w=majority&authSource=d"},
      {{" h ", "", "", "", ""}, "mongodb://:@ h :/?maxPoolSize=20&w=majority&authSource="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mongo::getConnectionURI(c.cfg), c.uri);
  }
}

// The child re-runs the test program with only this test, so it is not forked from a
// process that already runs driver and pool threads.
TEST(InitDatabaseDeathTest, ARefusedURIEndsTheProcessWithAFatalLineOnTheBaseLogger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    serverConfig::MongoDB cfg;
    const char* message;
  };
  const Case cases[] = {
      {{"127.0.0.1", "27017", "relay", "user", "pa/ss"}, "Invalid host string in URI"},
      {{"127.0.0.1", "27017", "relay", "", "pass"}, "Default authentication mechanism requires username"},
      {{"127.0.0.1", "27017", "relay", "", ""}, "Default authentication mechanism requires username"},
      {{"127.0.0.1", "", "relay", "user", "pass"}, "Invalid host string in URI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The line ends right after the message: no t=mongo field.
    EXPECT_EXIT(
        {
          mongo::InitDatabase(c.cfg, std::chrono::seconds(30));
        },
        testing::ExitedWithCode(1), std::string("level=fatal msg=\"") + c.message + "\"\n");
  }
}

// Nothing listens on the store's port: start-up still succeeds at once, and each operation
// fails after the server-selection limit while the I/O thread goes on serving others.
TEST(StoppedStore, StartsAndFailsOperationsAfterServerSelectionWithoutBlockingTheIoThread) {
  const std::string uri = "mongodb://user:pass@127.0.0.1:" + std::to_string(FreePort()) +
                          "/?maxPoolSize=20&w=majority&authSource=relay&serverSelectionTimeoutMS=1000";
  StderrCapture capture;
  const auto openedAt = Clock::now();
  mongo::Store store = mongo::OpenStore(uri, "relay");
  const auto openTime = Clock::now() - openedAt;
  const std::string log = capture.Stop();
  EXPECT_LT(openTime, std::chrono::milliseconds(500));
  EXPECT_NE(log.find("msg=Connected t=mongo"), std::string::npos) << log;

  asio::io_context io;
  int ticks = 0;
  int pending = 2;
  errors::Error findErr, updateErr;
  const auto startedAt = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        while (pending > 0) {
          timer.expires_after(std::chrono::milliseconds(50));
          co_await timer.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        findErr = (co_await mongo::FindPlayerBySessionToken(*store.players, "token")).second;
        --pending;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        updateErr = co_await mongo::StartWebSession(*store.players, mongo::Page::Voice, "uA", "token");
        --pending;
      },
      asio::detached);
  io.run();
  const auto elapsed = Clock::now() - startedAt;

  ASSERT_TRUE(findErr);
  ASSERT_TRUE(updateErr);
  EXPECT_NE(findErr.GetKind(), errors::Kind::NoDocument) << "a store out of reach is no missing player";
  EXPECT_NE(findErr.Text(), mongo::noDocumentText);
  EXPECT_NE(findErr.Text().find("No suitable servers"), std::string::npos) << findErr.Text();
  EXPECT_NE(updateErr.Text().find("No suitable servers"), std::string::npos) << updateErr.Text();
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_GE(ticks, 10) << "the I/O thread was blocked while the operations waited";
}

// The driver's own complaints (here a refused login) come out as lines of logger.Mongo,
// never in the driver's default format.
TEST(DriverLog, GoesThroughTheMongoLogger) {
  const SharedStore& shared = Shared();
  const std::string uri = "mongodb://" + shared.user + ":wrong-" + shared.password + "@127.0.0.1:" +
                          std::to_string(shared.server->Port()) + "/?maxPoolSize=20&w=majority&authSource=" +
                          shared.database + "&serverSelectionTimeoutMS=3000";
  mongo::Store store = mongo::OpenStore(uri, shared.database);

  StderrCapture capture;
  const auto [fields, err] = RunToEnd(mongo::FindPlayerByWebCode(*store.players, mongo::Page::Voice, "code"));
  const std::string log = capture.Stop();

  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Authentication failed"), std::string::npos) << err.Text();
  EXPECT_NE(log.find("level=warning msg=\"cluster: Failed authentication"), std::string::npos) << log;
  EXPECT_NE(log.find("t=mongo"), std::string::npos) << log;
  EXPECT_EQ(log.find("WARNING:"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong-"), std::string::npos) << "the password reached the log: " << log;
}

}  // namespace
