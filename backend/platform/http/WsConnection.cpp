#include "platform/http/WsConnection.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <limits>
#include <map>
#include <memory>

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
    // The reader is the upgraded request's own coroutine, which runs on the connection's
    // strand, so the stream is read directly: no hop per message.
    co_return co_await readOnStrand();
  }

  asio::awaitable<errors::Error> WriteBinary(std::string msg) override {
    // The message joins the connection's queue on its strand; one write is in flight at a time
    // and the caller resumes when its own message is written. Named, not a temporary in the
    // co_await expression: GCC 12 destroys such temporaries twice.
    auto queueIt = [self = shared_from_this(), msg = std::move(msg)](auto handler) mutable {
      Caller caller{asio::get_associated_executor(handler), WriteDone(std::move(handler))};
      asio::dispatch(self->strand_, [self, msg = std::move(msg), caller = std::move(caller)]() mutable {
        self->enqueueOnStrand(std::move(msg), std::move(caller));
      });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(errors::Error)>(std::move(queueIt),
                                                                                             asio::use_awaitable);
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

  using WriteDone = asio::any_completion_handler<void(errors::Error)>;
  /// A waiting writer: its completion and the executor it resumes on.
  struct Caller {
    asio::any_io_executor executor;
    WriteDone done;
  };
  struct PendingWrite {
    std::string msg;
    Caller caller;
  };

  static void complete(Caller caller, errors::Error err) {
    // Posted to the writer's own executor, never run inline: the writer must not continue
    // inside this connection's strand.
    asio::post(caller.executor, [done = std::move(caller.done), err = std::move(err)]() mutable {
      std::move(done)(std::move(err));
    });
  }

  void enqueueOnStrand(std::string msg, Caller caller) {
    if (closed_) {
      complete(std::move(caller), errors::Error("websocket: use of closed network connection"));
      return;
    }
    writes_.push_back(PendingWrite{std::move(msg), std::move(caller)});
    if (writes_.size() == 1) writeFrontOnStrand();
  }

  void writeFrontOnStrand() {
    ws_.async_write(asio::buffer(writes_.front().msg),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      self->onWrittenOnStrand(ec);
                    });
  }

  void onWrittenOnStrand(boost::system::error_code ec) {
    PendingWrite written = std::move(writes_.front());
    writes_.pop_front();
    complete(std::move(written.caller), ec ? errors::Error("websocket: " + ec.message()) : errors::Error{});
    if (!writes_.empty()) writeFrontOnStrand();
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
  std::deque<PendingWrite> writes_;  // the write lock: the front one is being written; strand only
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
