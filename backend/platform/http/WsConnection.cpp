#include "platform/http/WsConnection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <limits>
#include <map>
#include <memory>

#include "platform/async/AsyncMutex.h"
#include "platform/http/ContextState.h"
#include "platform/http/HttpText.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t frameBytes = 1024;
constexpr std::size_t maxKeyLength = 24;  // base64 of 16 bytes; Beast refuses longer keys with 400

class WsConnection final : public ws::Connection, public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(beast::tcp_stream&& stream, std::map<std::string, std::string, std::less<>> cookies,
               std::map<std::string, std::string, std::less<>> query, std::string peer)
      : strand_(stream.get_executor()),
        ws_(std::move(stream)),
        cookies_(std::move(cookies)),
        query_(std::move(query)),
        peer_(std::move(peer)) {
    // No time-outs and no pings of our own: a silent peer stays connected until TCP ends.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    websocket::permessage_deflate deflate;
    deflate.server_enable = false;
    ws_.set_option(deflate);
    ws_.read_message_max(std::numeric_limits<std::uint64_t>::max());
    // Messages go out in frames of at most 1024 bytes; between two frames Beast lets the
    // reader's pong or close reply through, so those never wait for a whole long message.
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(frameBytes);
    ws_.binary(true);
  }

  /// Answers the handshake with 101; the stream is open afterwards unless it fails.
  asio::awaitable<boost::system::error_code> Accept(const bhttp::request<bhttp::empty_body>& handshake) {
    auto [ec] = co_await ws_.async_accept(handshake, useTuple);
    co_return ec;
  }

  asio::awaitable<ws::ReadResult> Read() override {
    // Every operation on the stream runs on the connection's strand, whichever executor the
    // caller is on: Beast's stream is not thread-safe. Named rather than a temporary in the co_await expression: GCC 12 destroys such
    // temporaries twice, which would drop the shared_ptr's count once too often.
    auto read = [self = shared_from_this()] { return self->readOnStrand(); };
    co_return co_await asio::co_spawn(strand_, std::move(read), asio::use_awaitable);
  }

  asio::awaitable<errors::Error> WriteBinary(std::string msg) override {
    auto self = shared_from_this();
    // One message in flight per connection; the rest wait here without holding a thread.
    auto held = co_await writeLock_.Acquire();
    auto write = [self, &msg] { return self->writeOnStrand(msg); };  // named: see Read
    co_return co_await asio::co_spawn(strand_, std::move(write), asio::use_awaitable);
  }

  void Close() override {
    asio::dispatch(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
  }

  std::string Cookie(std::string_view name) const override { return lookup(cookies_, name); }
  std::string Query(std::string_view name) const override { return lookup(query_, name); }
  std::string Describe() const override { return peer_; }

 private:
  using Table = std::map<std::string, std::string, std::less<>>;

  static std::string lookup(const Table& t, std::string_view name) {
    auto it = t.find(name);
    return it == t.end() ? std::string() : it->second;
  }

  asio::awaitable<ws::ReadResult> readOnStrand() {
    ws::ReadResult r;
    auto buffer = asio::dynamic_buffer(r.Data);
    auto [ec, n] = co_await ws_.async_read(buffer, useTuple);
    if (!ec) {
      r.Type = ws_.got_text() ? ws::TextMessage : ws::BinaryMessage;
      co_return r;
    }
    r.Data.clear();
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      r.CloseCode = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      r.Err = errors::Error(CloseErrorText(r.CloseCode, std::string_view(reason.reason.data(), reason.reason.size())));
    } else if (ec == asio::error::eof && !closed_) {
      r.CloseCode = 1006;
      r.Err = errors::Error(CloseErrorText(1006, "unexpected EOF"));
    } else if (closed_) {
      r.Err = errors::Error("websocket: use of closed network connection");
    } else {
      r.Err = errors::Error("websocket: " + ec.message());
    }
    co_return r;
  }

  asio::awaitable<errors::Error> writeOnStrand(const std::string& msg) {
    if (closed_) co_return errors::Error("websocket: use of closed network connection");
    auto [ec, n] = co_await ws_.async_write(asio::buffer(msg), useTuple);
    if (ec) co_return errors::Error("websocket: " + ec.message());
    co_return errors::Error{};
  }

  void closeOnStrand() {
    if (closed_) return;
    closed_ = true;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  const asio::any_io_executor strand_;  // the connection's strand, which the session ran on
  websocket::stream<beast::tcp_stream> ws_;
  async::AsyncMutex writeLock_;
  bool closed_ = false;  // touched on the strand only
  const Table cookies_;
  const Table query_;
  const std::string peer_;
};

bool isCompleteHandshake(Context& ctx, const ContextState::Request& req) {
  auto key = req[bhttp::field::sec_websocket_key];
  return req.method() == bhttp::verb::get && ctx.IsWebSocketUpgrade() &&
         AnyFieldHasToken(req, bhttp::field::sec_websocket_version, "13") && !key.empty() &&
         key.size() <= maxKeyLength;
}

// The opening request's cookies and query, a later value winning over an earlier one.
std::map<std::string, std::string, std::less<>> cookiesOf(const ContextState::Request& req) {
  std::map<std::string, std::string, std::less<>> out;
  for (auto value : FieldValues(req, bhttp::field::cookie)) {
    for (auto& [k, v] : ParseCookies(value)) out[k] = std::move(v);
  }
  return out;
}

std::map<std::string, std::string, std::less<>> queryOf(const Pairs& query) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [k, v] : query) out[k] = v;
  return out;
}

asio::awaitable<void> upgrade(ContextState& s, const ws::Handler& handler) {
  // Beast checks the handshake strictly (one Connection field, Sec-WebSocket-Version exactly
  // "13", HTTP/1.1); it has been checked more leniently already, so hand it a canonical one.
  bhttp::request<bhttp::empty_body> handshake{bhttp::verb::get, s.req.target(), 11};
  handshake.set(bhttp::field::host, s.req[bhttp::field::host]);
  handshake.set(bhttp::field::connection, "upgrade");
  handshake.set(bhttp::field::upgrade, "websocket");
  handshake.set(bhttp::field::sec_websocket_key, s.req[bhttp::field::sec_websocket_key]);
  handshake.set(bhttp::field::sec_websocket_version, "13");

  s.upgraded = true;
  auto conn = std::make_shared<WsConnection>(std::move(s.stream), cookiesOf(s.req), queryOf(s.query),
                                             s.ip + ":" + std::to_string(s.port));
  if (auto ec = co_await conn->Accept(handshake); ec) {
    conn->Close();
    co_return;
  }
  try {
    co_await handler(conn);
  } catch (...) {
    // The handler's own business; the connection is closed all the same.
  }
  conn->Close();
}

}  // namespace

Handler WebSocketRoute(ws::Handler handler) {
  return [handler = std::move(handler)](Context& ctx) -> asio::awaitable<void> {
    ContextState& s = ctx.State();
    if (!isCompleteHandshake(ctx, s.req)) {
      ctx.Set("Sec-WebSocket-Version", "13");
      ctx.SendStatus(426);
      co_return;
    }
    co_await upgrade(s, handler);
  };
}

}  // namespace http
