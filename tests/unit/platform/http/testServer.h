#pragma once

// The test server that the HTTP layer's tests share: one App with the routes they call, on the
// process's I/O threads, and the client helpers that talk to it over real sockets.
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/executors/executors.h"
#include "platform/http/App.h"

namespace httpTest {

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

inline Inbox inbox;

inline asio::awaitable<void> status(http::Context& ctx, int code) {
  ctx.SendStatus(code);
  co_return;
}

inline http::Handler varyThenNext(std::string field) {
  return [field](http::Context& ctx) -> asio::awaitable<void> {
    ctx.Vary(field);
    co_await ctx.Next();
  };
}

// Echoes every message as binary and reports how the connection ended.
inline asio::awaitable<void> echo(ws::ConnPtr conn) {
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

inline constexpr int burstWriters = 4;
inline constexpr int burstMessages = 25;
inline constexpr std::size_t burstBytes = 3000;  // several frames each, so interleaved writes would show

// Writes from several coroutines on I/O threads other than the connection's, while the reader
// waits in Read; a writer that finds itself on the connection's thread says so.
inline asio::awaitable<void> burst(ws::ConnPtr conn) {
  const asio::io_context& own = executors::Current();
  std::vector<asio::io_context*> others;
  for (std::size_t i = 0; i < executors::IoCount(); ++i) {
    if (&executors::Io(i) != &own) others.push_back(&executors::Io(i));
  }
  for (int w = 0; w < burstWriters; ++w) {
    asio::co_spawn(
        *others[static_cast<std::size_t>(w) % others.size()],
        [conn, w, &own]() -> asio::awaitable<void> {
          if (executors::IsCurrent(own)) inbox.Put("writer on the connection's thread");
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
  ws::ReadResult r = co_await conn->Read();
  conn->Close();
  auto err = conn->WriteBinary("late");
  inbox.Put(std::string("after close|") + (err ? "error" : "ok"));
}

// The bounds of the routes below, small enough for a test to reach.
inline constexpr std::size_t smallQueue = 64 * 1024;
inline constexpr std::size_t fillMessage = 16 * 1024;
inline constexpr std::size_t stallQueue = 32 * 1024 * 1024;  // far above what the kernel's buffers take
inline constexpr std::size_t stallMessage = 64 * 1024;
inline constexpr auto shortStall = 300ms;

inline const char* kindName(errors::Kind kind) {
  switch (kind) {
    case errors::Kind::Other: return "Other";
    case errors::Kind::ConnectionClosed: return "ConnectionClosed";
    case errors::Kind::QueueFull: return "QueueFull";
    case errors::Kind::OverShare: return "OverShare";
    case errors::Kind::NoDocument: return "NoDocument";
    case errors::Kind::TimedOut: return "TimedOut";
    case errors::Kind::Refused: return "Refused";
  }
  return "?";
}

inline const char* limitName(ws::LimitKind kind) {
  switch (kind) {
    case ws::LimitKind::QueueFull: return "QueueFull";
    case ws::LimitKind::Stalled: return "Stalled";
    case ws::LimitKind::RateExceeded: return "RateExceeded";
    case ws::LimitKind::OverShare: return "OverShare";
    case ws::LimitKind::TokenCap: return "TokenCap";
  }
  return "?";
}

/// Limits that report each OnLimit call to the inbox as "limit|<kind>|<reason>".
inline ws::Limits reportingLimits(std::size_t maxQueue, std::chrono::milliseconds stall) {
  ws::Limits limits;
  limits.MaxQueueBytes = maxQueue;
  limits.WriteStall = stall;
  limits.OnLimit = [](const std::string&, ws::LimitKind kind, const std::string& reason) {
    inbox.Put(std::string("limit|") + limitName(kind) + "|" + reason);
  };
  return limits;
}

// Queues messages in one pass, without giving the connection a chance to write, until one fails;
// reports which one and how, and how a later write fails.
inline asio::awaitable<void> fill(ws::ConnPtr conn) {
  // A thread flushes at the end of each pass once it has ended one; until then a write goes
  // out at once. Once the thread has waited here, the writes below stay queued together.
  asio::steady_timer pass(co_await asio::this_coro::executor, 1ms);
  co_await pass.async_wait(asio::use_awaitable);
  std::size_t index = 0;
  errors::Error err;
  for (; index < 4 * smallQueue / fillMessage && !err; ++index) err = conn->WriteBinary(std::string(fillMessage, 'f'));
  inbox.Put("write " + std::to_string(index) + " failed|" + kindName(err.GetKind()));
  inbox.Put(std::string("then|") + kindName(conn->WriteBinary("x").GetKind()));
  ws::ReadResult r = co_await conn->Read();
  inbox.Put(r.Err ? "read ended" : "read a message");
}

// Writes a message every few milliseconds to a peer that reads none, until a write fails.
inline asio::awaitable<void> stall(ws::ConnPtr conn) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  errors::Error err;
  std::size_t written = 0;
  for (; written < 2 * stallQueue / stallMessage && !err; ++written) {
    err = conn->WriteBinary(std::string(stallMessage, 's'));
    pause.expires_after(5ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  inbox.Put(std::string("stopped|") + kindName(err.GetKind()));
  ws::ReadResult r = co_await conn->Read();
  inbox.Put(r.Err ? "read ended" : "read a message");
}

// Two senders for half-share writes. A write only asks its sender for its serial, so each is a
// connection that does nothing else.
struct ShareSender final : ws::Connection {
  asio::awaitable<ws::ReadResult> Read() override { co_return ws::ReadResult{}; }
  errors::Error WriteBinary(std::string_view, ws::Share, const ws::ConnPtr&) override { return {}; }
  void CloseForPolicy(ws::LimitKind, std::string) override {}
  void Close() override {}
  std::string Cookie(std::string_view) const override { return {}; }
  std::string Query(std::string_view) const override { return {}; }
  std::string Describe() const override { return "share sender"; }
};
inline const ws::ConnPtr& shareSender(char which) {
  static const ws::ConnPtr senderP = std::make_shared<ShareSender>();
  static const ws::ConnPtr senderQ = std::make_shared<ShareSender>();
  return which == 'H' ? senderP : senderQ;
}

// One write of each size and share that the query's "w" lists ("W20" is 20 KiB whole, "H17" is
// 17 KiB with a half share from one sender, "G17" from another), in one pass; reports each
// result, then echoes what it reads.
inline asio::awaitable<void> share(ws::ConnPtr conn) {
  // A thread flushes at the end of each pass once it has ended one; until then a write goes
  // out at once. Once the thread has waited here, the writes below stay queued together.
  asio::steady_timer pass(co_await asio::this_coro::executor, 1ms);
  co_await pass.async_wait(asio::use_awaitable);
  const std::string plan = conn->Query("w");
  std::string results;
  char fillChar = 'a';
  for (std::size_t at = 0; at < plan.size();) {
    const std::size_t end = std::min(plan.find(' ', at), plan.size());
    const bool half = plan[at] == 'H' || plan[at] == 'G';
    const std::size_t kib = std::stoul(plan.substr(at + 1, end - at - 1));
    const errors::Error err = half ? conn->WriteBinary(std::string(kib * 1024, fillChar++), ws::Share::Half,
                                                       shareSender(plan[at]))
                                   : conn->WriteBinary(std::string(kib * 1024, fillChar++));
    results += results.empty() ? "" : " ";
    results += err ? kindName(err.GetKind()) : "ok";
    at = end + 1;
  }
  inbox.Put("share|" + results);
  co_await echo(conn);
}

// Reports which I/O context serves the connection and whether it is its home, then echoes.
inline asio::awaitable<void> where(ws::ConnPtr conn) {
  std::size_t on = executors::IoCount();
  for (std::size_t i = 0; i < executors::IoCount(); ++i)
    if (executors::IsCurrent(executors::Io(i))) on = i;
  const bool home = on < executors::IoCount() && conn->Home() == &executors::Io(on);
  inbox.Put("on|" + std::to_string(on) + (home ? "|home" : "|elsewhere"));
  co_await echo(conn);
}

class ServerTest : public ::testing::Test {
 protected:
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
      std::string forwarded;
      for (const auto& v : c.GetAll("x-forwarded-FOR")) forwarded += "[" + v + "]";
      c.Set("X-All-Forwarded", forwarded);
      c.Set("X-Upgrade", c.IsWebSocketUpgrade() ? "yes" : "no");
      c.Set("X-Path", c.Method() + " " + c.Path());
      c.SetCookie(http::Cookie{"token", "abc", "", "", std::chrono::system_clock::time_point(std::chrono::seconds(1798448400)),
                               true, true, ""});
      co_return;
    });

    app.Get("/slow", [](http::Context& c) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
      co_await t.async_wait(asio::use_awaitable);
      c.SendStatus(200);
    });

    app.Get("/throw", [](http::Context& c) -> asio::awaitable<void> {
      c.Set("X-Before", "set before the fault");
      c.SendStatus(201);
      throw std::runtime_error("boom");
      co_return;
    });
    // What a library may throw that is no std::exception.
    app.Get("/throw-any", [](http::Context& c) -> asio::awaitable<void> {
      c.Set("X-Before", "set before the fault");
      c.SendStatus(201);
      throw 7;
      co_return;
    });

    // The query's "io" names the I/O context the connection is to run on.
    app.Use("/ws/on", [](http::Context& c) -> asio::awaitable<void> {
      c.ServeOn(executors::Io(std::stoul(c.Query("io"))));
      co_await c.Next();
    });
    app.WebSocket("/ws/on", where);
    app.WebSocket("/ws/echo", echo);
    app.WebSocket("/ws/burst", burst);
    app.WebSocket("/ws/fill", fill, reportingLimits(smallQueue, 10000ms));
    app.WebSocket("/ws/stall", stall, reportingLimits(stallQueue, shortStall));
    app.WebSocket("/ws/share", share, reportingLimits(smallQueue, 10000ms));

    asio::co_spawn(executors::Io(), app.Listen("127.0.0.1:0"), asio::detached);
    executors::AddPassHooks(http::WritePassHooks());
    io_ = std::thread([] { executors::RunIo(); });
    for (int i = 0; i < 500 && app.Port() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(app.Port(), 0) << "the server did not start listening";
  }

  static void TearDownTestSuite() {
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
inline auto runClient(F&& body, std::chrono::milliseconds limit = 5000ms) {
  using T = typename decltype(body())::value_type;
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e, T v) {
    done = true;
    error = e;
    if (!e) out = std::move(v);
  });
  io.run_for(limit);
  if (!done) throw std::runtime_error("client timed out");
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

inline asio::awaitable<beast::tcp_stream> connectTo(unsigned short port) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_return s;
}

inline Request makeRequest(std::string_view method, std::string_view target,
                    std::vector<std::pair<std::string, std::string>> headers = {}, unsigned version = 11) {
  Request req;
  req.method_string(method);
  req.target(target);
  req.version(version);
  req.set(bhttp::field::host, "127.0.0.1");
  for (auto& [k, v] : headers) req.insert(k, v);
  return req;
}

inline asio::awaitable<Response> roundTrip(beast::tcp_stream& s, beast::flat_buffer& buf, Request req) {
  co_await bhttp::async_write(s, req, asio::use_awaitable);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.skip(req.method() == bhttp::verb::head);  // a HEAD answer has no body to wait for
  co_await bhttp::async_read(s, buf, parser, asio::use_awaitable);
  co_return parser.release();
}

inline Response fetch(unsigned short port, Request req) {
  return runClient([&]() -> asio::awaitable<Response> {
    auto s = co_await connectTo(port);
    beast::flat_buffer buf;
    co_return co_await roundTrip(s, buf, std::move(req));
  });
}

inline std::vector<std::pair<std::string, std::string>> handshakeHeaders() {
  return {{"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

inline asio::awaitable<WsClient> openWs(unsigned short port, std::string target,
                                 std::vector<std::pair<std::string, std::string>> extra = {}) {
  WsClient ws(co_await connectTo(port));
  ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& r) {
    for (const auto& [k, v] : extra) r.insert(k, v);
  }));
  co_await ws.async_handshake("127.0.0.1", target, asio::use_awaitable);
  co_return ws;
}

}  // namespace httpTest
