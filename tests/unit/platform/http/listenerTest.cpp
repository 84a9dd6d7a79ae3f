#include "platform/http/listener.h"

// Listening: addresses that cannot be used fail at once; names resolve to IPv4.
#include "testServer.h"

namespace {

using namespace httpTest;

TEST_F(ServerTest, ListenFailsAtOnceOnUnusableAddress) {
  const std::string inUse = "127.0.0.1:" + std::to_string(port());
  for (std::string address : {std::string("no-port"), std::string("127.0.0.1:99999"), std::string("127.0.0.1:http"),
                              std::string("127.0.0.1:"), inUse}) {
    http::App other("other");
    auto result = asio::co_spawn(executors::Io(), other.Listen(address), asio::use_future);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << address;
    EXPECT_TRUE(result.get()) << address;
  }

  // A host name resolves to IPv4, and port 0 picks a free port.
  static http::App named("named");
  asio::co_spawn(executors::Io(), named.Listen("localhost:0"), asio::detached);
  for (int i = 0; i < 500 && named.Port() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(named.Port(), 0);
  EXPECT_EQ(fetch(named.Port(), makeRequest("GET", "/x")).body(), "Cannot GET /x");
}

}  // namespace
