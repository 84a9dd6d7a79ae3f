/*
 * Starts a real HTTP and WebSocket server in the test process and checks it through Boost.Beast
 * clients over loopback TCP. One App serves the whole suite: its routes and middleware are
 * registered first, then it listens on a port the system picks. Its coroutines run on the I/O
 * executor, while each test drives its client on a private io_context in the test thread. HTTP
 * handlers report through response headers, WebSocket handlers through the global inbox, which
 * tests empty in order.
 */
#include "platform/http/App.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/executors/Executors.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;
using WsClient = websocket::stream<beast::tcp_stream>;

/// Lines that server-side handlers report, taken by the test thread with a time limit.
class Inbox {
 public:
  void Put(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // The predicate is checked before waiting, so a line put earlier is returned at once. On timeout
  // the placeholder goes back as an ordinary string, and the caller's comparison fails readably.
  std::string Take(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return !lines_.empty(); })) return "<timed out>";
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

Inbox inbox;

// Sets the answer and does not call Next, so used as middleware it ends the chain there. ctx is
// held by reference and has to outlive the coroutine.
asio::awaitable<void> status(http::Context& ctx, int code) {
  ctx.SendStatus(code);
  co_return;
}

// Adds its field before it hands on, so the Vary header of the answer spells out the order in
// which the chain ran. field is captured by value because the handler is called after this
// function has returned.
http::Handler varyThenNext(std::string field) {
  return [field](http::Context& ctx) -> asio::awaitable<void> {
    ctx.Vary(field);
    co_await ctx.Next();
  };
}

// Echoes every message as binary and reports how the connection ended.
asio::awaitable<void> echo(ws::ConnPtr conn) {
  inbox.Put("open|" + conn->Describe() + "|" + conn->Cookie("c") + "|" + conn->Query("q"));
  for (;;) {
    ws::ReadResult r = co_await conn->Read();
    if (r.Err) {
      inbox.Put(std::to_string(r.Err.CloseCode()) + "|" + r.Err.Text());
      co_return;
    }
    if (auto err = conn->WriteBinary(std::move(r.Data)); err) inbox.Put("write failed|" + err.Text());
  }
}

constexpr int burstWriters = 4;
constexpr int burstMessages = 25;
constexpr std::size_t burstBytes = 3000;  // several frames each, so interleaved writes would show

// Writes from several coroutines on the I/O threads while the reader waits in Read.
asio::awaitable<void> burst(ws::ConnPtr conn) {
  // Each writer fills its messages with one letter, writer 0 with a and writer 3 with d, so the
  // client can tell who wrote a message and whether two got mixed. co_spawn keeps the closure,
  // with conn and w, while the coroutine runs.
  for (int w = 0; w < burstWriters; ++w) {
    asio::co_spawn(
        executors::Io(),
        [conn, w]() -> asio::awaitable<void> {
          for (int i = 0; i < burstMessages; ++i) {
            if (auto err = conn->WriteBinary(std::string(burstBytes, static_cast<char>('a' + w))); err) {
              inbox.Put("write failed|" + err.Text());
              co_return;
            }
            co_await asio::post(asio::use_awaitable);  // let the other writers in between
          }
        },
        asio::detached);
  }
  // The client closes once it has all the messages, so this Read returns after the writers are
  // done. A write after Close must then come back with an error.
  ws::ReadResult r = co_await conn->Read();
  conn->Close();
  auto err = conn->WriteBinary("late");
  inbox.Put(std::string("after close|") + (err ? "error" : "ok"));
}

class ServerTest : public ::testing::Test {
 protected:
  // Registers everything before Listen is spawned and before the I/O thread starts here, so no
  // request can meet a half-filled route table.
  static void SetUpTestSuite() {
    app_ = new http::App("test");
    auto& app = *app_;
    app.Get("/hello", [](http::Context& c) { return status(c, 200); });
    app.Get("/empty", [](http::Context& c) { return status(c, 204); });

    app.Use("/mw", varyThenNext("A"));
    app.Use("/mw", varyThenNext("B"));
    app.Get("/mw/x", [](http::Context& c) -> asio::awaitable<void> {
      c.Vary("R");
      c.Vary("a");  // listed already
      co_return;
    });
    app.Use("/mw", varyThenNext("late"));
    app.Use("/stop", [](http::Context& c) { return status(c, 401); });
    app.Get("/stop", [](http::Context& c) -> asio::awaitable<void> {
      c.Vary("R");
      co_return;
    });

    app.Get("/p/:id/x", [](http::Context& c) -> asio::awaitable<void> {
      c.Set("X-Id", c.Params("id"));
      co_return;
    });
    app.Sub("/v1").Sub("/voice").Get("/:voiceWebCode", [](http::Context& c) -> asio::awaitable<void> {
      c.Set("X-Code", c.Params("voiceWebCode"));
      co_return;
    });

    app.Get("/info", [](http::Context& c) -> asio::awaitable<void> {
      c.Set("X-Query", c.Query("q"));
      c.Set("X-Cookie", c.Cookies("c"));
      c.Set("X-Host", c.Hostname());
      c.Set("X-IP", c.IP());
      c.Set("X-Custom", c.Get("x-CUSTOM"));
      c.Set("X-Upgrade", c.IsWebSocketUpgrade() ? "yes" : "no");
      c.Set("X-Path", c.Method() + " " + c.Path());
      c.SetCookie(http::Cookie{"token", "abc", "", "", std::chrono::system_clock::time_point(std::chrono::seconds(1798448400)),
                               true, true, ""});
      co_return;
    });

    app.Get("/slow", [](http::Context& c) -> asio::awaitable<void> {
      // The timer suspends the coroutine and leaves its thread free for other connections; a
      // blocking sleep here would defeat the test that uses this route.
      asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
      co_await t.async_wait(asio::use_awaitable);
      c.SendStatus(200);
    });

    app.WebSocket("/ws/echo", echo);
    app.WebSocket("/ws/burst", burst);

    asio::co_spawn(executors::Io(), app.Listen("127.0.0.1:0"), asio::detached);
    io_ = std::thread([] { executors::RunIo(); });
    // Port() is 0 until the server listens. The wait is bounded: 500 rounds of 10 ms, about 5 s,
    // after which the assertion fails the suite's setup.
    for (int i = 0; i < 500 && app.Port() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(app.Port(), 0) << "the server did not start listening";
  }

  static void TearDownTestSuite() {
    // StopIo has to come first: join waits for RunIo to return, and a server that is still
    // listening keeps it busy.
    executors::StopIo();
    io_.join();
  }

  void SetUp() override { inbox.Clear(); }

  static unsigned short port() { return app_->Port(); }

  static inline http::App* app_ = nullptr;
  static inline std::thread io_;
};

// Runs one client coroutine on a private io_context, bounded in time.
template <class F>
auto runClient(F&& body, std::chrono::milliseconds limit = 5000ms) {
  using T = typename decltype(body())::value_type;
  // Only the calling thread runs this context, so the completion handler below may write the
  // locals without a lock.
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e, T v) {
    done = true;
    error = e;
    if (!e) out = std::move(v);
  });
  // Returns early when no work is left, otherwise after the limit. If the coroutine has not
  // finished by then, done is still false and the throw fails the test.
  io.run_for(limit);
  if (!done) throw std::runtime_error("client timed out");
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

asio::awaitable<beast::tcp_stream> connectTo(unsigned short port) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_return s;
}

Request makeRequest(std::string_view method, std::string_view target,
                    std::vector<std::pair<std::string, std::string>> headers = {}, unsigned version = 11) {
  Request req;
  req.method_string(method);
  req.target(target);
  req.version(version);
  req.set(bhttp::field::host, "127.0.0.1");
  // insert adds a line where set would replace one, so two Cookie entries go out as two header
  // lines.
  for (auto& [k, v] : headers) req.insert(k, v);
  return req;
}

// Use the same buf for all requests on one connection: a read may take in bytes beyond the current
// answer, and they stay there for the next. req is taken by value to live until the write ends.
asio::awaitable<Response> roundTrip(beast::tcp_stream& s, beast::flat_buffer& buf, Request req) {
  co_await bhttp::async_write(s, req, asio::use_awaitable);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.skip(req.method() == bhttp::verb::head);  // a HEAD answer has no body to wait for
  co_await bhttp::async_read(s, buf, parser, asio::use_awaitable);
  co_return parser.release();
}

// Opens a new connection for each request. runClient calls the lambda just once, as its decltype
// is not evaluated, so req may be moved out.
Response fetch(unsigned short port, Request req) {
  return runClient([&]() -> asio::awaitable<Response> {
    auto s = co_await connectTo(port);
    beast::flat_buffer buf;
    co_return co_await roundTrip(s, buf, std::move(req));
  });
}

std::vector<std::pair<std::string, std::string>> handshakeHeaders() {
  return {{"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

asio::awaitable<WsClient> openWs(unsigned short port, std::string target,
                                 std::vector<std::pair<std::string, std::string>> extra = {}) {
  WsClient ws(co_await connectTo(port));
  // The decorator is stored in the stream, so it holds its own copy of extra. If the server
  // refuses the upgrade, async_handshake throws, and runClient passes that on to the test.
  ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& r) {
    for (const auto& [k, v] : extra) r.insert(k, v);
  }));
  co_await ws.async_handshake("127.0.0.1", target, asio::use_awaitable);
  co_return ws;
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto statuses = runClient([&]() -> asio::awaitable<std::vector<std::string>> {
    auto s = co_await connectTo(port());
    beast::flat_buffer buf;
    std::vector<std::string> out;
    for (const char* target : {"/hello", "/nope", "/hello"}) {
      auto res = co_await roundTrip(s, buf, makeRequest("GET", target));
      out.push_back(std::to_string(res.result_int()) + " " + res.body());
    }
    // HTTP/1.0 without keep-alive: answered, then the server ends the connection.
    auto res = co_await roundTrip(s, buf, makeRequest("GET", "/hello", {}, 10));
    out.push_back(std::to_string(res.result_int()) + " " + res.body());
    char byte;
    // as_tuple turns the end of the stream into a value in place of an exception. If the server
    // kept the connection open, this read would wait until runClient times out; "still open"
    // appears for a stray byte or another error.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    out.push_back(ec == asio::error::eof ? "eof" : "still open");
    co_return out;
  });
  std::vector<std::string> want{"200 OK", "404 Cannot GET /nope", "200 OK", "200 OK", "eof"};
  EXPECT_EQ(statuses, want);
}

TEST_F(ServerTest, HeadAnswersLikeGetWithoutBody) {
  auto got = runClient([&]() -> asio::awaitable<std::pair<Response, Response>> {
    auto s = co_await connectTo(port());
    beast::flat_buffer buf;
    auto head = co_await roundTrip(s, buf, makeRequest("HEAD", "/hello"));
    // Had the HEAD answer carried body bytes, they would garble this next answer.
    auto get = co_await roundTrip(s, buf, makeRequest("GET", "/p/abc/x"));
    co_return std::pair{head, get};
  });
  EXPECT_EQ(got.first.result_int(), 200u);
  EXPECT_EQ(got.first[bhttp::field::content_length], "2");
  EXPECT_EQ(got.first.body(), "");
  EXPECT_EQ(got.second.result_int(), 200u);
  EXPECT_EQ(got.second["X-Id"], "abc");
}

// Matching ignores letter case and a trailing slash, so /HELLO/ reaches /hello, while the 404 text
// repeats the path as it was sent, without the query. An unserved method on a known path gives 405
// and not 404.
TEST_F(ServerTest, StatusAnswersAndUnmatchedRequests) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"GET", "/nope?x=1", 404, "Cannot GET /nope"},
      {"DELETE", "/Nothing/", 404, "Cannot DELETE /Nothing/"},
      {"POST", "/hello", 405, "Method Not Allowed"},
      {"GET", "/HELLO/", 200, "OK"},
      {"GET", "/p//x", 404, "Cannot GET /p//x"},
  };
  for (const auto& c : cases) {
    auto res = fetch(port(), makeRequest(c.method, c.target));
    EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body(), c.body) << c.method << " " << c.target;
    EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8") << c.method << " " << c.target;
  }

  auto empty = fetch(port(), makeRequest("GET", "/empty"));
  EXPECT_EQ(empty.result_int(), 204u);
  EXPECT_EQ(empty.body(), "");
  EXPECT_EQ(empty.count(bhttp::field::content_type), 0u);
}

// Each middleware leaves its name in Vary, so the header is a trace of the chain. For GET /mw/x it
// reads A, B, R: the route also adds a, which is dropped because A is there already in another
// case.
TEST_F(ServerTest, MiddlewareRunsByPrefixInRegistrationOrder) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* vary;
  } cases[] = {
      {"GET", "/mw/x", 200, "A, B, R"},         // the route ends the chain: "late" never runs
      {"GET", "/MWx", 404, "A, B, late"},       // plain prefix; no route, so every middleware runs
      {"POST", "/mw/x", 405, "A, B, late"},     // the route serves GET only
      {"GET", "/stop", 401, ""},                // a middleware that does not pass on
  };
  for (const auto& c : cases) {
    auto res = fetch(port(), makeRequest(c.method, c.target));
    EXPECT_EQ(res.result_int(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(res[bhttp::field::vary], c.vary) << c.method << " " << c.target;
  }
}

// Literal segments match in any letter case, but the parameter keeps its case and percent escapes:
// A%2Fb stays one segment and is not decoded to A/b. An empty segment does not fill a parameter,
// so /p//x finds no route.
TEST_F(ServerTest, PathParamsAreRawSegments) {
  struct Case {
    const char* target;
    const char* header;
    const char* want;  // nullptr: 404
  } cases[] = {
      {"/p/A%2Fb/x", "X-Id", "A%2Fb"},
      {"/P/AbC/X/", "X-Id", "AbC"},
      {"/p//x", "X-Id", nullptr},
      {"/v1/voice/AbC", "X-Code", "AbC"},
      {"/V1/Voice/AbC/", "X-Code", "AbC"},
      {"/v1/voice/", "X-Code", nullptr},
  };
  for (const auto& c : cases) {
    auto res = fetch(port(), makeRequest("GET", c.target));
    if (c.want) {
      EXPECT_EQ(res.result_int(), 200u) << c.target;
      EXPECT_EQ(res[c.header], c.want) << c.target;
    } else {
      EXPECT_EQ(res.result_int(), 404u) << c.target;
    }
  }
}

TEST_F(ServerTest, RequestAccessorsAndSetCookie) {
  auto res = fetch(port(), makeRequest("GET", "/info?q=a+b%21&q=second",
                                       {{"Cookie", "x=1; c=first"},
                                        {"Cookie", "c=second"},
                                        {"X-Forwarded-Host", "front.example"},
                                        {"X-Custom", "v"},
                                        {"Connection", "keep-alive, Upgrade"},
                                        {"Upgrade", "WebSocket"}}));
  EXPECT_EQ(res["X-Query"], "a b!");
  EXPECT_EQ(res["X-Cookie"], "first");
  EXPECT_EQ(res["X-Host"], "front.example");
  EXPECT_EQ(res["X-IP"], "127.0.0.1");
  EXPECT_EQ(res["X-Custom"], "v");
  EXPECT_EQ(res["X-Upgrade"], "yes");
  EXPECT_EQ(res["X-Path"], "GET /info");
  EXPECT_EQ(res[bhttp::field::set_cookie], "token=abc; expires=Mon, 28 Dec 2026 09:00:00 GMT; path=/; HttpOnly; secure; SameSite=Lax");
  EXPECT_EQ(res.count(bhttp::field::server), 0u);
  EXPECT_EQ(res.count(bhttp::field::date), 1u);

  auto plain = fetch(port(), makeRequest("GET", "/info", {{"X-Forwarded-Host", ""}, {"Connection", "keep-alive"}}));
  EXPECT_EQ(plain["X-Host"], "127.0.0.1");
  EXPECT_EQ(plain["X-Upgrade"], "no");
  EXPECT_EQ(plain["X-Query"], "");
}

// The slow handler needs 1500 ms and the fast request starts after 100 ms, so about 1400 ms remain
// for /hello to be answered first.
TEST_F(ServerTest, SlowHandlerDoesNotHoldUpOtherConnections) {
  auto order = runClient([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // Shared between both coroutines because the slow one is detached and finishes after the outer
    // one has returned. run_for goes on until it is done, so the test takes about 1.5 s.
    auto slowDone = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        ex,
        [p = port(), slowDone]() -> asio::awaitable<void> {
          auto s = co_await connectTo(p);
          beast::flat_buffer buf;
          co_await roundTrip(s, buf, makeRequest("GET", "/slow"));
          *slowDone = true;
        },
        asio::detached);
    asio::steady_timer settle(ex, 100ms);  // let the slow request reach its handler first
    co_await settle.async_wait(asio::use_awaitable);
    auto s = co_await connectTo(port());
    beast::flat_buffer buf;
    auto res = co_await roundTrip(s, buf, makeRequest("GET", "/hello"));
    co_return std::string(*slowDone ? "slow first" : "fast first") + " " + std::to_string(res.result_int());
  });
  EXPECT_EQ(order, "fast first 200");
}

TEST_F(ServerTest, WebSocketUpgradeEchoesLargeMessagesAndAnswersPing) {
  auto got = runClient([&]() -> asio::awaitable<std::vector<std::string>> {
    // A named vector: GCC 12 cannot build an initializer_list inside a co_await expression.
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("Cookie", "c=1; c=2");
    headers.emplace_back("Origin", "http://any.example");
    auto ws = co_await openWs(port(), "/ws/echo?q=a%20b", std::move(headers));
    std::vector<std::string> out;
    out.push_back(std::to_string(beast::get_lowest_layer(ws).socket().local_endpoint().port()));
    std::string pong;
    // Beast handles control frames while it reads, so pong is filled in during the async_read
    // below and not by async_ping.
    ws.control_callback([&pong](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong = std::string(payload);
    });
    const websocket::ping_data ping("p1");
    co_await ws.async_ping(ping, asio::use_awaitable);

    std::string big(5000, '\0');
    // The pattern repeats only every 256 positions, since 7 and 256 share no factor; position 37,
    // for example, holds 259 - 256 = 3. All byte values occur, so damage to any kind of byte would
    // show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ws.binary(true);
    co_await ws.async_write(asio::buffer(big), asio::use_awaitable);
    beast::flat_buffer buf;
    co_await ws.async_read(buf, asio::use_awaitable);
    out.push_back(beast::buffers_to_string(buf.data()) == big ? "echo whole" : "echo differs");
    out.push_back(ws.got_binary() ? "binary" : "text");
    out.push_back("pong " + pong);

    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    out.push_back("peer close " + std::to_string(ws.reason().code));
    co_return out;
  });
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1], "echo whole");
  EXPECT_EQ(got[2], "binary");
  EXPECT_EQ(got[3], "pong p1");
  EXPECT_EQ(got[4], "peer close 1000");
  // The cookie value is the 2 of c=1; c=2: here the last one counts, whereas the /info test
  // expects the first. The query value arrives decoded.
  EXPECT_EQ(inbox.Take(), "open|127.0.0.1:" + got[0] + "|2|a b");
  EXPECT_EQ(inbox.Take(), "1000|websocket: close 1000 (normal)");
}

TEST_F(ServerTest, IncompleteHandshakesGet426) {
  auto without = [](std::string_view name) {
    auto h = handshakeHeaders();
    std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
    return h;
  };
  auto with = [](std::string_view name, std::string value) {
    auto h = handshakeHeaders();
    for (auto& kv : h) {
      if (kv.first == name) kv.second = value;
    }
    return h;
  };
  struct Case {
    const char* what;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  } cases[] = {
      {"complete", "GET", handshakeHeaders(), 101},
      {"version listed among others", "GET", with("Sec-WebSocket-Version", "8, 13"), 101},
      {"token lists in other case", "GET", with("Connection", "keep-alive, Upgrade"), 101},
      {"no version", "GET", without("Sec-WebSocket-Version"), 426},
      {"wrong version", "GET", with("Sec-WebSocket-Version", "8"), 426},
      {"no key", "GET", without("Sec-WebSocket-Key"), 426},
      {"empty key", "GET", with("Sec-WebSocket-Key", ""), 426},
      {"overlong key", "GET", with("Sec-WebSocket-Key", std::string(40, 'k')), 426},
      {"no upgrade token", "GET", without("Upgrade"), 426},
      {"HEAD", "HEAD", handshakeHeaders(), 426},
  };
  for (const auto& c : cases) {
    // Sent as an ordinary request because a Beast WebSocket client would add a complete handshake
    // of its own. A 101 answer has no body, so the read returns after its headers although the
    // connection stays open.
    auto res = fetch(port(), makeRequest(c.method, "/ws/echo", c.headers));
    EXPECT_EQ(res.result_int(), c.status) << c.what << ": " << res.body();
    if (c.status == 426) {
      EXPECT_EQ(res[bhttp::field::sec_websocket_version], "13") << c.what;
      EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8") << c.what;
      if (std::string_view(c.method) != "HEAD") {
        EXPECT_EQ(res.body(), "Upgrade Required") << c.what;
      }
    } else {
      EXPECT_FALSE(res[bhttp::field::sec_websocket_accept].empty()) << c.what;
      EXPECT_EQ(res.count(bhttp::field::sec_websocket_extensions), 0u) << c.what;
    }
  }
}

// Each case ends an open connection in its own way and compares the line echo reports. 1005 and
// 1006 never travel in a close frame: they stand for a close without a code and for an end without
// a close.
TEST_F(ServerTest, ReadReportsHowThePeerEnded) {
  struct Case {
    const char* what;
    std::function<asio::awaitable<void>(WsClient&)> end;
    const char* want;
  } cases[] = {
      {"close 1000",
       [](WsClient& ws) { return ws.async_close(websocket::close_code::normal, asio::use_awaitable); },
       "1000|websocket: close 1000 (normal)"},
      {"close without code",
       [](WsClient& ws) { return ws.async_close(websocket::close_reason{}, asio::use_awaitable); },
       "1005|websocket: close 1005 (no status)"},
      {"TCP drop",
       [](WsClient& ws) -> asio::awaitable<void> {
         beast::get_lowest_layer(ws).socket().close();
         co_return;
       },
       "1006|websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& c : cases) {
    inbox.Clear();
    // runClient keeps the result in an optional and so needs a value; the bool carries no meaning.
    runClient([&]() -> asio::awaitable<bool> {
      auto ws = co_await openWs(port(), "/ws/echo");
      co_await c.end(ws);
      co_return true;
    });
    EXPECT_EQ(inbox.Take().substr(0, 5), "open|") << c.what;
    EXPECT_EQ(inbox.Take(), c.want) << c.what;
  }
}

// Works on the raw socket because Beast's client masks its frames, as the protocol demands, and
// could not send this one.
TEST_F(ServerTest, UnmaskedFrameIsAProtocolViolation) {
  auto reply = runClient([&]() -> asio::awaitable<std::string> {
    auto s = co_await connectTo(port());
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> parser;
    auto req = makeRequest("GET", "/ws/echo", handshakeHeaders());
    co_await bhttp::async_write(s, req, asio::use_awaitable);
    // Only the header is read. Bytes after it belong to WebSocket frames; those that came in the
    // same read stay in buf and are the start of rest below.
    co_await bhttp::async_read_header(s, buf, parser, asio::use_awaitable);
    if (parser.get().result_int() != 101) co_return "no upgrade";
    const unsigned char frame[] = {0x82, 0x01, 'x'};  // binary, final, not masked
    co_await asio::async_write(s, asio::buffer(frame), asio::use_awaitable);
    std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
    char chunk[64];
    for (;;) {  // the server's close frame, then the end of its side of the stream
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      rest.append(chunk, n);
    }
    co_return rest;
  });
  // 0x88 is a final close frame, 0x02 its length, and 0x03ea the code: 3 * 256 + 234 = 1002, a
  // protocol error. The comparison also rules out further bytes behind it.
  EXPECT_EQ(reply, std::string("\x88\x02\x03\xea", 4));  // close 1002
  EXPECT_EQ(inbox.Take().substr(0, 5), "open|");
  std::string ended = inbox.Take();
  EXPECT_EQ(ended.substr(0, 2), "0|") << ended;
}

TEST_F(ServerTest, ConcurrentWritesArriveWhole) {
  auto counts = runClient([&]() -> asio::awaitable<std::vector<int>> {
    auto ws = co_await openWs(port(), "/ws/burst");
    std::vector<int> perWriter(burstWriters + 1, 0);  // the last slot counts damaged messages
    for (int i = 0; i < burstWriters * burstMessages; ++i) {
      beast::flat_buffer buf;
      co_await ws.async_read(buf, asio::use_awaitable);
      std::string msg = beast::buffers_to_string(buf.data());
      int w = msg.empty() ? -1 : msg[0] - 'a';
      // A message is whole when it has the full 3000 bytes, all of one letter. One made of c
      // counts for w = 2; one holding both c and d goes to the last slot.
      bool whole = msg.size() == burstBytes && w >= 0 && w < burstWriters &&
                   msg.find_first_not_of(msg[0]) == std::string::npos;
      ++perWriter[whole ? w : burstWriters];
    }
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    co_return perWriter;
  });
  std::vector<int> want(burstWriters, burstMessages);
  want.push_back(0);
  EXPECT_EQ(counts, want);
  EXPECT_EQ(inbox.Take(), "after close|error");
}

TEST_F(ServerTest, ListenFailsAtOnceOnUnusableAddress) {
  const std::string inUse = "127.0.0.1:" + std::to_string(port());
  // Each address fails for its own reason: no port at all, a port above 65535, a service name in
  // place of a number, an empty port and a port the suite's server holds.
  for (std::string address : {std::string("no-port"), std::string("127.0.0.1:99999"), std::string("127.0.0.1:http"),
                              std::string("127.0.0.1:"), inUse}) {
    http::App other("other");
    auto result = asio::co_spawn(executors::Io(), other.Listen(address), asio::use_future);
    // Listen comes back soon only when it fails, since a server that works goes on serving.
    // Checking wait_for first keeps get() from blocking the test thread for ever.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << address;
    EXPECT_TRUE(result.get()) << address;
  }

  // A host name resolves to IPv4, and port 0 picks a free port.
  static http::App named("named");
  // named is static because this detached Listen goes on after the test has returned and still
  // uses the App.
  asio::co_spawn(executors::Io(), named.Listen("localhost:0"), asio::detached);
  for (int i = 0; i < 500 && named.Port() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(named.Port(), 0);
  EXPECT_EQ(fetch(named.Port(), makeRequest("GET", "/x")).body(), "Cannot GET /x");
}

}  // namespace
