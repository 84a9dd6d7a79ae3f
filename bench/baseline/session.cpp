#include "baseline/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "baseline/OutQueue.h"
#include "baseline/Pairing.h"
#include "common/players.h"

namespace bench::baseline {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using Stream = websocket::stream<beast::tcp_stream>;

namespace {

constexpr auto handshakeTimeout = std::chrono::seconds(30);

/// The value of `name` in a Cookie header ("" when absent).
std::string_view cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto end = header.find(';');
    auto part = header.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return part.substr(name.size() + 1);
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return {};
}

/// The raw value of query parameter `name` in a request target ("" when absent).
/// The load tool sends only unreserved characters, so no decoding is needed.
std::string_view queryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  target.remove_prefix(q + 1);
  while (!target.empty()) {
    auto end = target.find('&');
    auto part = target.substr(0, end);
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return part.substr(name.size() + 1);
    if (end == std::string_view::npos) break;
    target.remove_prefix(end + 1);
  }
  return {};
}

std::optional<Identity> admit(const http::request<http::string_body>& req, Listener listener, const Settings& settings) {
  std::string_view target(req.target().data(), req.target().size());
  if (!target.starts_with("/ws")) return std::nullopt;
  if (listener == Listener::Minecraft) {
    if (queryValue(target, "ak") != settings.accessKey) return std::nullopt;
    return Identity{Identity::GameServer, 0, queryValue(target, "s") == "proxy-1"};
  }
  auto cookie = req[http::field::cookie];
  auto page = players::ParseBaselineToken(cookieValue(std::string_view(cookie.data(), cookie.size()), "token"));
  if (!page) return std::nullopt;
  return Identity{page->voice ? Identity::Voice : Identity::Mobile, page->index, false};
}

// What may wait unwritten for one connection before it is closed: a page reads
// little, a game server takes every player's traffic.
constexpr std::size_t pageQueueLimit = std::size_t{1} << 20;
constexpr std::size_t gameServerQueueLimit = std::size_t{16} << 20;
// The largest message read from any connection.
constexpr std::size_t readMessageMax = std::size_t{1} << 20;

/// One connection, all of whose stream operations run on the thread of its io_context:
/// a reader coroutine that routes each message inline, and a writer that drains the
/// outgoing queue one write at a time. Any thread may send.
class Session : public Peer, public std::enable_shared_from_this<Session> {
 public:
  Session(Stream ws, Identity who, Pairing& pairing)
      : ws_(std::move(ws)),
        who_(who),
        pairing_(pairing),
        queue_(who.kind == Identity::GameServer ? gameServerQueueLimit : pageQueueLimit) {}

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    pairing_.Attach(who_, self);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(use_awaitable));
      if (ec) break;
      if (ws_.got_binary()) {
        auto data = buffer.cdata();
        wire::Bytes message(static_cast<const std::uint8_t*>(data.data()), data.size());
        if (who_.kind == Identity::GameServer)
          pairing_.FromGameServer(self, message);
        else
          pairing_.FromPage(who_, self, message);
      }
      buffer.consume(buffer.size());
    }
    queue_.Close();
    pairing_.Detach(who_, this);
    closeSocket();
  }

  void Send(std::string message) override {
    switch (queue_.Add(std::move(message))) {
      case OutQueue::Added::Started:
        // Inline when already on the connection's thread, else one post to it.
        asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
        break;
      case OutQueue::Added::Overflow:
        // The peer reads slower than it is sent to: drop it rather than hold its backlog.
        // Closing the socket ends the reader, which detaches the connection.
        asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
        break;
      case OutQueue::Added::Queued:
      case OutQueue::Added::Closed:
        break;
    }
  }

 private:
  void writeNext() {
    auto next = queue_.Next();
    if (!next) return;
    writing_ = std::move(*next);
    ws_.async_write(asio::buffer(writing_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // A failed write means the connection is going; the reader sees the same end and cleans up.
      if (ec) {
        self->queue_.Close();
        return;
      }
      self->writeNext();
    });
  }

  void closeSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  Stream ws_;
  Identity who_;
  Pairing& pairing_;
  OutQueue queue_;
  std::string writing_;  ///< the message of the write in flight; the connection's thread alone touches it
};

asio::awaitable<void> refuse(beast::tcp_stream& stream, http::status status, unsigned version) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(http::obsolete_reason(status));
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

namespace {

/// Reads and admits the upgrade request and completes the handshake; null when refused.
/// A coroutine of its own, so that the request and its buffer are freed before the
/// connection settles down for its (possibly long) life.
asio::awaitable<std::shared_ptr<Session>> handshake(asio::ip::tcp::socket socket, Listener listener,
                                                    const Settings& settings, Pairing& pairing) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(handshakeTimeout);
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [readEc, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(use_awaitable));
  if (readEc) co_return nullptr;

  auto who = admit(req, listener, settings);
  if (!who || !websocket::is_upgrade(req)) {
    co_await refuse(stream, who ? http::status::upgrade_required : http::status::unauthorized, req.version());
    co_return nullptr;
  }

  stream.expires_never();
  Stream ws(std::move(stream));
  // Like the backend: no keep-alive pings and no idle limit of its own.
  ws.set_option(websocket::stream_base::timeout{handshakeTimeout, websocket::stream_base::none(), false});
  ws.binary(true);
  ws.read_message_max(readMessageMax);
  auto [acceptEc] = co_await ws.async_accept(req, asio::as_tuple(use_awaitable));
  if (acceptEc) co_return nullptr;
  co_return std::make_shared<Session>(std::move(ws), *who, pairing);
}

}  // namespace

asio::awaitable<void> Serve(asio::ip::tcp::socket socket, Listener listener, const Settings& settings,
                            Pairing& pairing) {
  auto session = co_await handshake(std::move(socket), listener, settings, pairing);
  if (session) co_await session->Run();
}

}  // namespace bench::baseline
