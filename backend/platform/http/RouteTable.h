#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "platform/http/Context.h"
#include "platform/http/pathMatch.h"
#include "platform/http/ServerSettings.h"

namespace http {

/// The handlers of one App in registration order. Filled before listening starts
/// and only read afterwards, so sessions share it without a lock.
struct RouteTable {
  struct Entry {
    bool middleware = false;
    std::string prefix;  ///< what a middleware's request path must begin with
    Pattern pattern;     ///< what a route's request path must fit
    Handler handler;
  };

  /// Appends a middleware for every method and every path that begins with `prefix`.
  void AddMiddleware(const std::string& prefix, Handler handler);
  /// Appends a route answering GET and HEAD.
  void AddRoute(const std::string& path, Handler handler);

  std::vector<Entry> entries;
  ServerSettings settings;
  std::atomic<unsigned short> port{0};  ///< the bound port once listening has started
  /// The acceptor while listening; touched only on the first I/O context, where the accept loop runs.
  boost::asio::ip::tcp::acceptor* acceptor = nullptr;
};

/// Runs the next handler of the request's chain whose method and path match; when
/// none is left, answers 404 "Cannot METHOD /path" or 405 "Method Not Allowed".
boost::asio::awaitable<void> RunNext(Context& ctx);

}  // namespace http
