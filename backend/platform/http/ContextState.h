#pragma once

// Shared by the session, the router and the WebSocket upgrade only: it carries Beast types.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/httpText.h"
#include "platform/http/pathMatch.h"
#include "platform/http/webSocket.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace http {

struct RouteTable;

/// One request, the answer being built and the request's place in the handler chain.
struct ContextState {
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  ContextState(Request request, std::string peerIp, unsigned short peerPort, std::shared_ptr<const RouteTable> routes);

  Request req;
  Response res;
  std::string method;  ///< as sent, for the 404 text
  std::string path;    ///< the target without its query
  Pairs query;         ///< URL-decoded
  std::string ip;
  unsigned short port = 0;

  std::shared_ptr<const RouteTable> table;
  std::size_t next = 0;  ///< the first entry of the table not yet considered
  Params params;         ///< of the route that runs

  /// What a WebSocket route asks of the session once the handler chain has returned: answer the
  /// handshake and hand the connection to `handler`. The session then writes no HTTP answer.
  struct Upgrade {
    ws::Handler handler;
    std::shared_ptr<const ws::Limits> limits;
  };
  std::optional<Upgrade> upgrade;
  /// Handed to the connection the request opens, which keeps them until it closes.
  std::vector<std::shared_ptr<void>> keptWhileConnected;
  /// The I/O context the connection the request opens is to run on; null: the one that
  /// accepted it.
  boost::asio::io_context* home = nullptr;
};

/// The values of every field `f` of a request, in order (a header may be sent several times).
inline std::vector<std::string_view> FieldValues(const ContextState::Request& req, boost::beast::http::field f) {
  std::vector<std::string_view> out;
  for (auto [it, end] = req.equal_range(f); it != end; ++it) out.push_back(it->value());
  return out;
}

/// Whether some field `f` of the request lists `token`.
inline bool AnyFieldHasToken(const ContextState::Request& req, boost::beast::http::field f, std::string_view token) {
  for (auto value : FieldValues(req, f)) {
    if (HasToken(value, token)) return true;
  }
  return false;
}

}  // namespace http
