#include "servers/reader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "StderrCapture.h"

namespace {

namespace asio = boost::asio;

/// What the reader handed over, in order, as short words.
std::vector<std::string> handed;

void record(servers::HubItem item) {
  if (std::holds_alternative<servers::Register>(item))
    handed.push_back("register");
  else if (auto* data = std::get_if<structs::SocketBroadcastData>(&item))
    handed.push_back("frame " + data->Msg);
  else
    handed.push_back("unregister");
}

asio::awaitable<servers::Register> asItIs(ws::ConnPtr conn) { co_return servers::Register{std::move(conn), {}, {}}; }

servers::ListenerStats stats;

/// Runs the reader on conn to its end; returns what it logged.
std::string readToTheEnd(const std::shared_ptr<FakeConnection>& conn) {
  handed.clear();
  asio::io_context io;
  StderrCapture capture;
  asio::co_spawn(io, servers::ReadUntilClosed(conn, asItIs, record, {logger::Web, logger::Level::Info, false, &stats}),
                 asio::detached);
  io.run();
  return capture.Stop();
}

ws::ReadResult message(int type, std::string data) { return {type, std::move(data), {}}; }
ws::ReadResult closed(int code, std::string text) { return {0, "", errors::Error(std::move(text), code)}; }

TEST(Reader, HandsOverRegisterFramesThenUnregisterAndCloses) {
  auto conn = std::make_shared<FakeConnection>();
  conn->reads = {message(ws::BinaryMessage, "a"), message(ws::TextMessage, "hello"), message(ws::BinaryMessage, "b"),
                 closed(1000, "websocket: close 1000 (normal)")};
  const std::string log = readToTheEnd(conn);
  EXPECT_EQ(handed, (std::vector<std::string>{"register", "frame a", "frame b", "unregister"}));
  EXPECT_EQ(conn->closed, 1);
  EXPECT_NE(log.find("msg=\"websocket message received of type 1\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"read error: websocket: close 1000 (normal)\""), std::string::npos) << log;
  EXPECT_EQ(stats.open.load(), 0);
}

TEST(Reader, QuietEndsWriteNoLine) {
  for (int code : {1001, 1006, 0}) {
    auto conn = std::make_shared<FakeConnection>();
    conn->reads = {closed(code, "gone")};
    const std::string log = readToTheEnd(conn);
    EXPECT_EQ(log.find("read error"), std::string::npos) << code << ": " << log;
    EXPECT_EQ(handed, (std::vector<std::string>{"register", "unregister"})) << code;
  }
}

TEST(Reader, AFaultStillUnregistersAndClosesWithAnErrorLine) {
  auto conn = std::make_shared<FakeConnection>();
  conn->throwOnRead = true;
  const std::string log = readToTheEnd(conn);
  EXPECT_EQ(handed, (std::vector<std::string>{"register", "unregister"}));
  EXPECT_EQ(conn->closed, 1);
  EXPECT_NE(log.find("level=error msg=\"reader: read fault\""), std::string::npos) << log;
}

}  // namespace
