/*
 * Sends requests to a running server and compares status, body and headers with fixed
 * expectations. Where the connection itself matters, a client coroutine opens one socket and
 * passes it, with its buffer, through successive round trips; the status table uses a separate
 * fetch for each request. The coroutines return what they saw as strings or response pairs, and
 * the expectations are checked in the test body afterwards. The fault test also installs a hook
 * that feeds the shared inbox, so it clears the inbox before each case and removes the hook on
 * exit.
 */
#include "platform/http/session.h"

// Requests on one connection in turn: keep-alive, HEAD, status answers, handlers that take long.
#include "testServer.h"

namespace {

using namespace httpTest;

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto statuses = runClient([&]() -> asio::awaitable<std::vector<std::string>> {
    auto s = co_await connectTo(port());
    // One buffer serves the whole connection, since a read can take in bytes past the end of an
    // answer and the next read must find them.
    beast::flat_buffer buf;
    std::vector<std::string> out;
    // The 404 sits between two good requests to show that an unmatched path does not end the
    // connection.
    for (const char* target : {"/hello", "/nope", "/hello"}) {
      auto res = co_await roundTrip(s, buf, makeRequest("GET", target));
      out.push_back(std::to_string(res.result_int()) + " " + res.body());
    }
    // HTTP/1.0 without keep-alive: answered, then the server ends the connection.
    auto res = co_await roundTrip(s, buf, makeRequest("GET", "/hello", {}, 10));
    out.push_back(std::to_string(res.result_int()) + " " + res.body());
    char byte;
    // as_tuple returns the error as a value instead of throwing it, so the expected end of stream
    // can be told apart from a stray byte or another error.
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
  // The length is that of the "OK" a GET would carry, although no body follows.
  EXPECT_EQ(got.first[bhttp::field::content_length], "2");
  EXPECT_EQ(got.first.body(), "");
  EXPECT_EQ(got.second.result_int(), 200u);
  EXPECT_EQ(got.second["X-Id"], "abc");
}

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
  // The query is left out of the 404 text ("/nope?x=1" gives "/nope"), while letter case, trailing
  // slash and empty segments are echoed as sent.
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

TEST_F(ServerTest, SlowHandlerDoesNotHoldUpOtherConnections) {
  auto order = runClient([&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // Shared and captured by value because the detached coroutine may still be waiting on /slow
    // after this one has returned.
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
    // The flag is read only after the /hello answer has arrived, so "fast first" means /slow was
    // still unanswered then.
    co_return std::string(*slowDone ? "slow first" : "fast first") + " " + std::to_string(res.result_int());
  });
  EXPECT_EQ(order, "fast first 200");
}

}  // namespace

namespace {

// A handler that throws after setting its answer gets a bare 500 in its place, whatever it
// threw; the fault is reported with the method and the path, and the connection goes on
// serving the next request.
TEST_F(ServerTest, ThrowingHandlerIsAnswered500AndReported) {
  struct Case {
    const char* target;
    const char* fault;
  } cases[] = {
      {"/throw", "http handler GET /throw: boom"},
      {"/throw-any", "http handler GET /throw-any: unknown exception"},
  };
  executors::OnUnhandledException([](std::string_view what) { inbox.Put("fault|" + std::string(what)); });
  // A destructor removes the hook however the test body is left, so it doesn't stay installed for
  // later tests.
  struct Unhook {
    ~Unhook() { executors::OnUnhandledException({}); }
  } unhook;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    inbox.Clear();
    auto answers = runClient([&]() -> asio::awaitable<std::vector<std::string>> {
      auto s = co_await connectTo(port());
      beast::flat_buffer buf;
      std::vector<std::string> out;
      for (const char* target : {c.target, "/hello"}) {
        auto res = co_await roundTrip(s, buf, makeRequest("GET", target));
        // The brackets make a missing header visible: "500 []" means X-Before did not reach the
        // client.
        out.push_back(std::to_string(res.result_int()) + " [" + std::string(res["X-Before"]) + "]");
      }
      co_return out;
    });
    const std::vector<std::string> want = {"500 []", "200 []"};
    EXPECT_EQ(answers, want);
    EXPECT_EQ(inbox.Take(), std::string("fault|") + c.fault);
    // A second take that times out shows that the fault was reported once, not twice.
    EXPECT_EQ(inbox.Take(200ms), "<timed out>");
  }
}

}  // namespace
