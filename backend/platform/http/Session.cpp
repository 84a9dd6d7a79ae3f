/*
 * Serves one connection from its first request to its close. Each turn of the loop reads a whole
 * request, runs the handler chain on a fresh state, completes the headers and writes the answer.
 * The loop ends on a read or write error, when the request does not allow keep-alive, or once a
 * handler has upgraded the connection.
 */
#include "platform/http/Session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>

#include "platform/http/ContextState.h"
#include "platform/http/HttpText.h"
#include "platform/http/Router.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t bodyLimit = 1024 * 1024;  // the routes read no bodies; this only bounds memory

// The peer's mistake, as opposed to the connection simply ending.
bool isBadRequest(const boost::system::error_code& ec) {
  // Beast's HTTP error category is taken from a sample error. A body over the limit falls in it
  // too and is answered 400, while a peer that hangs up, even in mid-request, gets no answer.
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool hasNoBody(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

void finish(ContextState::Response& res, unsigned version, bool keepAlive) {
  res.version(version);
  res.keep_alive(keepAlive);
  res.set(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));
  // This must come before prepare_payload, which derives Content-Length from the body and throws
  // when a 1xx, 204 or 304 answer still has one.
  if (hasNoBody(res.result_int())) res.body().clear();
  res.prepare_payload();
}

asio::awaitable<void> answerBadRequest(beast::tcp_stream& stream, unsigned version) {
  ContextState::Response res{bhttp::status::bad_request, version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = "Bad Request";
  finish(res, version, false);
  co_await bhttp::async_write(stream, res, useTuple);
}

// Runs the chain; a handler that throws gets a 500 rather than taking the session down.
asio::awaitable<void> runChain(ContextState& state) {
  Context ctx(state);
  try {
    co_await ctx.Next();
  } catch (...) {
    if (state.upgraded) co_return;
    // Drops headers and body the failed handler had already set, so none of them leak into the
    // 500.
    state.res = {};
    ctx.SendStatus(500);
  }
}

}  // namespace

asio::awaitable<void> RunSession(asio::ip::tcp::socket socket, std::shared_ptr<const RouteTable> table) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  // The peer may have disconnected already, and then it has no address to report.
  if (ec) co_return;
  beast::tcp_stream stream(std::move(socket));
  // Declared outside the loop because a read may take in bytes of the next request, which the next
  // turn must find here.
  beast::flat_buffer buffer;

  for (;;) {
    // A parser handles a single message, so each request needs a new one.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(bodyLimit);
    auto [readEc, n] = co_await bhttp::async_read(stream, buffer, parser, useTuple);
    if (readEc) {
      if (isBadRequest(readEc)) co_await answerBadRequest(stream, parser.get().version() == 10 ? 10 : 11);
      break;
    }

    ContextState state(parser.release(), peer.address().to_string(), peer.port(), table, stream);
    co_await runChain(state);
    if (state.upgraded) co_return;  // the WebSocket connection has run and been closed

    // HTTP/1.1 stays open unless the request says "Connection: close"; HTTP/1.0 closes unless it
    // asks for keep-alive.
    const bool keepAlive = state.req.keep_alive();
    finish(state.res, state.req.version(), keepAlive);
    boost::system::error_code writeEc;
    if (state.req.method() == bhttp::verb::head) {
      // The head of the answer GET would give, Content-Length included, without its body.
      bhttp::response_serializer<bhttp::string_body> sr{state.res};
      std::tie(writeEc, n) = co_await bhttp::async_write_header(stream, sr, useTuple);
    } else {
      std::tie(writeEc, n) = co_await bhttp::async_write(stream, state.res, useTuple);
    }
    if (writeEc || !keepAlive) break;
  }

  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

}  // namespace http
