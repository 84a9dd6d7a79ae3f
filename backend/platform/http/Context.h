#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/webSocket.h"

namespace http {

/// A cookie to set on the response. Unset fields are left out, except the path
/// (sent as "/") and the same-site policy (sent as "Lax").
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::chrono::system_clock::time_point Expires{};  ///< the epoch means "no expiry"
  bool Secure = false;
  bool HTTPOnly = false;
  std::string SameSite;
};

class Context;

/// A route handler or middleware. A middleware calls co_await ctx.Next() to pass on.
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;

struct ContextState;

/// One HTTP request on its way through the handler chain, and the answer being built.
class Context {
 public:
  explicit Context(ContextState& state) : s_(state) {}

  // The request.
  const std::string& Method() const;
  /// The request path as sent, without the query.
  const std::string& Path() const;
  /// The raw (not percent-decoded) path parameter of the matched route.
  std::string Params(std::string_view name) const;
  /// The URL-decoded query parameter, "" when absent.
  std::string Query(std::string_view name) const;
  /// The first cookie of that name, "" when absent.
  std::string Cookies(std::string_view name) const;
  /// A request header, "" when absent.
  std::string Get(std::string_view header) const;
  /// Every value of a request header, in the order sent (a header may come several times).
  std::vector<std::string> GetAll(std::string_view header) const;
  /// X-Forwarded-Host when present and not empty, else Host.
  std::string Hostname() const;
  /// The peer's IP address.
  std::string IP() const;
  /// Connection lists the token "upgrade" and Upgrade lists "websocket", letter case ignored.
  bool IsWebSocketUpgrade() const;

  // The answer.
  void Status(int code);
  /// A status-only answer: the reason phrase as a text/plain body (no body for 204).
  void SendStatus(int code);
  /// An answer with `body` as it stands.
  void Send(int code, std::string body, std::string_view contentType = "text/plain; charset=utf-8");
  /// Replaces a response header.
  void Set(std::string_view header, std::string value);
  /// Adds a field to the Vary response header unless it is listed already.
  void Vary(std::string_view field);
  void SetCookie(const Cookie& cookie);

  /// Keeps `held` for as long as the WebSocket connection this request opens stays open (an
  /// admission's slot); it goes with the request when no connection opens.
  void KeepWhileConnected(std::shared_ptr<void> held);

  /// Runs the WebSocket connection this request opens on `io`'s thread rather than on the one
  /// that accepted it (a page beside its player's other page, so that their frames to each
  /// other stay on one thread).
  void ServeOn(boost::asio::io_context& io);

  /// Passes the request to the next handler whose method and path match; when
  /// none is left, answers 404 "Cannot METHOD /path" or 405 "Method Not Allowed".
  boost::asio::awaitable<void> Next();

  ContextState& State() { return s_; }

 private:
  ContextState& s_;
};

}  // namespace http
