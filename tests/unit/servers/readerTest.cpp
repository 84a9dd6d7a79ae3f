/*
 * Runs servers::ReadUntilClosed over a scripted FakeConnection and checks what was handed over and
 * in which order, how often the connection was closed and what was logged. readToTheEnd drives the
 * reader on an io_context of its own, while record turns each item into a word in the shared list
 * that the tests compare. The fault tests swap in a hand-over or registration that throws, and the
 * last test puts a real Hub between the reader and its handlers.
 */
#include "servers/reader.h"

#include "servers/hub.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <set>
#include <stdexcept>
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

// A registration that finishes without suspending and adds nothing to the connection: the other
// two fields stay empty.
asio::awaitable<servers::Register> asItIs(ws::ConnPtr conn) { co_return servers::Register{std::move(conn), {}, {}}; }

// Shared by all runs in this file, so a count that one run left open would still show in the
// checks of later ones.
servers::ListenerStats stats;

/// Runs the reader on conn to its end, with the given hand-over and registration; returns what it
/// logged.
std::string readToTheEnd(const std::shared_ptr<FakeConnection>& conn, servers::HandToHub hand = record,
                         servers::Registration registration = asItIs) {
  // The list is global; without this the words of an earlier run would stand before those of this
  // one.
  handed.clear();
  asio::io_context io;
  StderrCapture capture;
  asio::co_spawn(io,
                 servers::ReadUntilClosed(conn, registration, std::move(hand),
                                          {logger::Web, logger::Level::Info, false, &stats}),
                 asio::detached);
  // Returns once the coroutine has ended and no work is left, so both the list and the captured
  // log are complete afterwards.
  io.run();
  return capture.Stop();
}

ws::ReadResult message(int type, std::string data) { return {type, std::move(data), {}}; }
// A read that ends the connection: the error carries the close code, which decides whether the
// reader logs it.
ws::ReadResult closed(int code, std::string text) { return {0, "", errors::Error(std::move(text), code)}; }

TEST(Reader, HandsOverRegisterFramesThenUnregisterAndCloses) {
  auto conn = std::make_shared<FakeConnection>();
  // The text message in the middle is logged but not handed over, so only "frame a" and "frame b"
  // appear below.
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
  // Each of these codes ends the reading without a "read error" line, unlike code 1000 in the test
  // above; the unregister still comes.
  for (int code : {1001, 1006, 0}) {
    auto conn = std::make_shared<FakeConnection>();
    conn->reads = {closed(code, "gone")};
    const std::string log = readToTheEnd(conn);
    EXPECT_EQ(log.find("read error"), std::string::npos) << code << ": " << log;
    EXPECT_EQ(handed, (std::vector<std::string>{"register", "unregister"})) << code;
  }
}

TEST(Reader, AFaultStillUnregistersAndClosesWithAnErrorLine) {
  // No reads are queued because throwOnRead is looked at first: Read throws rather than returning
  // an error result.
  auto conn = std::make_shared<FakeConnection>();
  conn->throwOnRead = true;
  const std::string log = readToTheEnd(conn);
  EXPECT_EQ(handed, (std::vector<std::string>{"register", "unregister"}));
  EXPECT_EQ(conn->closed, 1);
  EXPECT_NE(log.find("level=error msg=\"reader: read fault\""), std::string::npos) << log;
}

/// A hand-over that records each item, then throws an int (no std::exception) for the kinds
/// named: "register", "frame", "unregister".
servers::HandToHub throwingOn(std::set<std::string> kinds) {
  return [kinds = std::move(kinds)](servers::HubItem item) {
    // Must be worked out before the item is moved into record.
    const bool frame = std::holds_alternative<structs::SocketBroadcastData>(item);
    record(std::move(item));
    // Recording comes before the throw, so a refused item still shows in the list. A frame is
    // stored with its text, as in "frame a", and so is matched by the bare kind "frame"; the other
    // two words match as they are.
    const std::string& last = handed.back();
    if (kinds.count(frame ? "frame" : last) > 0) throw 7;
  };
}

// The co_return is never reached, but it makes this a coroutine, so the throw comes out when the
// result is awaited and not at the call.
asio::awaitable<servers::Register> refusing(ws::ConnPtr) {
  throw 7;
  co_return servers::Register{};
}

TEST(Reader, AnyThrowStillEndsInUnregisterAndOneClose) {
  struct Case {
    const char* what;
    servers::HandToHub hand;
    servers::Registration registration;
    std::vector<std::string> handed;
    std::vector<std::string> lines;
  };
  // Every case queues frames "a" and "b", yet "frame b" is never expected: a throw from the
  // hand-over ends the reading. When the registration itself throws, no register item exists to
  // hand over, but unregister still follows. In the last case the second throw gets a log line of
  // its own and the connection is still closed just once.
  const std::vector<Case> cases = {
      {"the hub throws on a frame", throwingOn({"frame"}), asItIs, {"register", "frame a", "unregister"},
       {"msg=\"reader: unknown exception\""}},
      {"the hub throws on register", throwingOn({"register"}), asItIs, {"register", "unregister"},
       {"msg=\"reader: unknown exception\""}},
      {"the registration throws", record, refusing, {"unregister"}, {"msg=\"reader: unknown exception\""}},
      {"the hub throws on unregister too", throwingOn({"frame", "unregister"}), asItIs,
       {"register", "frame a", "unregister"},
       {"msg=\"reader: unknown exception\"", "msg=\"reader: unregister: unknown exception\""}},
  };
  for (const Case& c : cases) {
    auto conn = std::make_shared<FakeConnection>();
    conn->reads = {message(ws::BinaryMessage, "a"), message(ws::BinaryMessage, "b")};
    const std::string log = readToTheEnd(conn, c.hand, c.registration);
    EXPECT_EQ(handed, c.handed) << c.what;
    EXPECT_EQ(conn->closed, 1) << c.what;
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << c.what << ": " << log;
    EXPECT_EQ(stats.open.load(), 0) << c.what;
  }
}

// The hub keeps a throw of its handler to itself: that connection is closed, the reader reads on
// to its end, and unregister still reaches the handlers.
TEST(Hub, AHandlersNonStandardThrowClosesItsConnectionAndUnregisterStillComes) {
  // The handler throws a std::string, which a catch for std::exception would miss.
  servers::Hub hub(logger::Web, {[](const servers::Register&) { handed.push_back("register"); },
                                 [](const structs::SocketBroadcastData& data) {
                                   handed.push_back("frame " + data.Msg);
                                   if (data.Msg == "a") throw std::string("not an exception");
                                 },
                                 [](const ws::ConnPtr&) { handed.push_back("unregister"); }});
  auto conn = std::make_shared<FakeConnection>();
  // FakeConnection's Close only counts, so "b" can still be read after the hub has closed the
  // connection over "a".
  conn->reads = {message(ws::BinaryMessage, "a"), message(ws::BinaryMessage, "b")};
  const std::string log = readToTheEnd(conn, [&hub](servers::HubItem item) { hub.Take(item); });
  EXPECT_EQ(handed, (std::vector<std::string>{"register", "frame a", "frame b", "unregister"}));
  EXPECT_EQ(conn->closed, 2);  // the hub's close, then the reader's at its end
  EXPECT_NE(log.find("level=error msg=\"hub: unknown exception\""), std::string::npos) << log;
}

}  // namespace
