/*
 * Fetches a player's two session tokens by sending the voice and then the mobile login request and
 * taking the cookie from each answer. LogIn keeps the connections as locals and awaits one request
 * at a time, so a connection's stream, buffer and connected flag never serve two requests at once.
 * Failures travel as empty strings, which LogIn turns into false.
 */
#include "load/login.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <tuple>
#include <string_view>


namespace bench::load {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;

/// The value of the cookie "token" among an answer's Set-Cookie headers ("" when none).
std::string tokenOf(const http::response<http::string_body>& res) {
  // Beast keeps fields of the same name next to each other, so the walk can stop at the first
  // other name.
  for (auto it = res.find(http::field::set_cookie); it != res.end() && it->name() == http::field::set_cookie; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    if (!value.starts_with("token=")) continue;
    value.remove_prefix(6);
    // Without a ';' find gives npos and substr keeps the rest: "token=abc; Path=/" and "token=abc"
    // both give "abc".
    return std::string(value.substr(0, value.find(';')));
  }
  return {};
}

/// One keep-alive connection to the web listener, reopened when the server closes it.
class LoginConnection {
 public:
  LoginConnection(asio::any_io_executor executor, const Address& web, std::chrono::steady_clock::duration limit)
      : stream_(executor), web_(web), host_(web.Text()), limit_(limit) {}

  /// GET `target`; the token of the answer, or "" on any failure.
  asio::awaitable<std::string> Get(std::string target) {
    // The second attempt is for a kept connection that has gone stale; a failed connect uses up an
    // attempt too. A complete answer is final, whatever its status.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!connected_ && !co_await connect()) continue;
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, host_);
      req.keep_alive(true);
      // One deadline spans the write and the read; connect sets its own.
      stream_.expires_after(limit_);
      auto [writeEc, w] = co_await http::async_write(stream_, req, asio::as_tuple(use_awaitable));
      http::response<http::string_body> res;
      beast::error_code readEc = writeEc;
      if (!writeEc) std::tie(readEc, w) = co_await http::async_read(stream_, buffer_, res, asio::as_tuple(use_awaitable));
      if (readEc) {
        // A keep-alive connection that the server closed meanwhile: open a new one and ask again.
        reset();
        continue;
      }
      // The answer owns its header and body, so it can still be read after the reset.
      if (!res.keep_alive()) reset();
      if (res.result() != http::status::ok) co_return std::string();
      co_return tokenOf(res);
    }
    co_return std::string();
  }

 private:
  asio::awaitable<bool> connect() {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(web_.host), web_.port);
    stream_.expires_after(limit_);
    auto [ec] = co_await stream_.async_connect(endpoint, asio::as_tuple(use_awaitable));
    if (ec) co_return false;
    beast::error_code ignored;
    stream_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    connected_ = true;
    co_return true;
  }

  void reset() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    // Bytes left from the old connection would otherwise be parsed as the start of the next
    // answer.
    buffer_.clear();
    connected_ = false;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Address web_;
  std::string host_;
  std::chrono::steady_clock::duration limit_;
  bool connected_ = false;
};

}  // namespace

// The mobile request goes out even when the voice one failed, so the player can end up with only
// one token set.
asio::awaitable<bool> LogIn(const Address& voiceWeb, const Address& mobileWeb, Player& player,
                            std::chrono::steady_clock::duration limit) {
  const auto executor = co_await asio::this_coro::executor;
  LoginConnection voice(executor, voiceWeb, limit);
  player.voiceToken = co_await voice.Get("/v1/voice/" + player.voiceWebCode);
  if (voiceWeb.Text() == mobileWeb.Text()) {
    player.mobileToken = co_await voice.Get("/v1/mobile/" + player.mobileWebCode);
  } else {
    LoginConnection mobile(executor, mobileWeb, limit);
    player.mobileToken = co_await mobile.Get("/v1/mobile/" + player.mobileWebCode);
  }
  co_return !player.voiceToken.empty() && !player.mobileToken.empty();
}

}  // namespace bench::load
