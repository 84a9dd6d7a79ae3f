#include "platform/http/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <unistd.h>

#include <chrono>
#include <exception>

#include "platform/executors/executors.h"
#include "platform/executors/useTuple.h"
#include "platform/http/ContextState.h"
#include "platform/http/httpText.h"
#include "platform/http/RouteTable.h"
#include "platform/http/wsConnection.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using executors::useTuple;
constexpr std::uint64_t bodyLimit = 1024 * 1024;  // the routes read no bodies; this only bounds memory
constexpr std::size_t firstByteRead = 512;

// The peer's mistake, as opposed to the connection simply ending or timing out.
bool isBadRequest(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool hasNoBody(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

void finish(ContextState::Response& res, unsigned version, bool keepAlive) {
  res.version(version);
  res.keep_alive(keepAlive);
  res.set(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));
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

void reportHandlerFault(const ContextState& state, std::string_view what) {
  std::string text = "http handler ";
  text += state.method;
  text += ' ';
  text += state.path;
  text += ": ";
  text += what;
  executors::ReportFault(text);
}

// Runs the chain; a handler that throws, whatever it throws, gets a 500 rather than taking the
// session down.
asio::awaitable<void> runChain(ContextState& state) {
  Context ctx(state);
  try {
    co_await ctx.Next();
  } catch (...) {
    reportHandlerFault(state, executors::WhatOf(std::current_exception()));
    state.upgrade.reset();
    state.res = {};
    ctx.SendStatus(500);
  }
}

/// Waits up to the keep-alive limit for the first byte of the next request.
asio::awaitable<bool> awaitNextRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       const ServerSettings& settings) {
  if (buffer.size() > 0) co_return true;  // pipelined: it has begun already
  stream.expires_after(settings.KeepAliveIdle);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(firstByteRead), useTuple);
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

asio::awaitable<boost::system::error_code> writeAnswer(beast::tcp_stream& stream, ContextState& state,
                                                       const ServerSettings& settings) {
  // A peer that never reads its answer is held to the same limit as one that never sends.
  stream.expires_after(settings.RequestHead);
  if (state.req.method() == bhttp::verb::head) {
    // The head of the answer GET would give, Content-Length included, without its body.
    bhttp::response_serializer<bhttp::string_body> sr{state.res};
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, useTuple);
    co_return ec;
  }
  auto [ec, n] = co_await bhttp::async_write(stream, state.res, useTuple);
  co_return ec;
}

// The opening request's cookies and query, a later value winning over an earlier one.
OpeningRequest openingOf(ContextState& s) {
  OpeningRequest out;
  for (auto value : FieldValues(s.req, bhttp::field::cookie)) {
    for (auto& pair : ParseCookies(value)) out.cookies.push_back(std::move(pair));
  }
  out.query = s.query;
  out.peer = s.ip + ":" + std::to_string(s.port);
  out.kept = std::move(s.keptWhileConnected);
  return out;
}

/// The same descriptor on `io` (its reactor, its thread) when the admission asked for another
/// context than the one that accepted it. A socket that cannot move (its peer already gone)
/// comes back closed: the handshake then fails as for any peer that left before its answer.
asio::ip::tcp::socket onHome(asio::ip::tcp::socket socket, asio::io_context* io) {
  if (io == nullptr || &asio::query(socket.get_executor(), asio::execution::context) == io) return socket;
  boost::system::error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) return asio::ip::tcp::socket(*io);
  const auto native = socket.release(ec);
  if (ec) return asio::ip::tcp::socket(*io);
  asio::ip::tcp::socket moved(*io);
  if (moved.assign(endpoint.protocol(), native, ec); ec) ::close(native);
  return moved;
}

/// Hands the connection to the WebSocket route's handler in a task of its own, so that the
/// request, its buffer and this session's frame are freed for the connection's whole life.
void startWebSocket(beast::tcp_stream& stream, ContextState& s) {
  // Beast checks the handshake strictly (one Connection field, Sec-WebSocket-Version exactly
  // "13", HTTP/1.1); it has been checked more leniently already, so hand it a canonical one.
  bhttp::request<bhttp::empty_body> handshake{bhttp::verb::get, s.req.target(), 11};
  handshake.set(bhttp::field::host, s.req[bhttp::field::host]);
  handshake.set(bhttp::field::connection, "upgrade");
  handshake.set(bhttp::field::upgrade, "websocket");
  handshake.set(bhttp::field::sec_websocket_key, s.req[bhttp::field::sec_websocket_key]);
  handshake.set(bhttp::field::sec_websocket_version, "13");

  stream.expires_never();
  ServeWebSocket(onHome(stream.release_socket(), s.home), std::move(handshake), openingOf(s), std::move(s.upgrade->limits),
                 std::move(s.upgrade->handler));
}

}  // namespace

asio::awaitable<void> RunSession(asio::ip::tcp::socket socket, std::shared_ptr<const RouteTable> table) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const ServerSettings& settings = table->settings;

  for (bool first = true;; first = false) {
    if (!first && !co_await awaitNextRequest(stream, buffer, settings)) break;
    stream.expires_after(settings.RequestHead);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(bodyLimit);
    auto [readEc, n] = co_await bhttp::async_read(stream, buffer, parser, useTuple);
    if (readEc) {
      if (isBadRequest(readEc)) co_await answerBadRequest(stream, parser.get().version() == 10 ? 10 : 11);
      break;
    }
    stream.expires_never();

    ContextState state(parser.release(), peer.address().to_string(), peer.port(), table);
    co_await runChain(state);
    if (state.upgrade) {
      startWebSocket(stream, state);
      co_return;
    }

    const bool keepAlive = state.req.keep_alive();
    finish(state.res, state.req.version(), keepAlive);
    const auto writeEc = co_await writeAnswer(stream, state, settings);
    stream.expires_never();
    if (writeEc || !keepAlive) break;
  }

  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

}  // namespace http
