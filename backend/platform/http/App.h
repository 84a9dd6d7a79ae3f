#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "platform/errors/Error.h"
#include "platform/executors/executors.h"
#include "platform/http/Context.h"
#include "platform/http/ServerSettings.h"
#include "platform/http/webSocket.h"

namespace http {

struct RouteTable;

/// The WebSocket write path's per-thread state, for executors::AddPassHooks before RunIo: each
/// I/O thread then writes the frames of one pass of its loop with one system call per
/// connection. Without them every write goes out at once.
executors::PassHooks WritePassHooks();

/// Routes registered under a common path prefix.
class Group {
 public:
  Group(std::shared_ptr<RouteTable> table, std::string prefix);
  /// A nested group under this one's prefix.
  Group Sub(const std::string& prefix) const;
  /// A GET route (HEAD is answered by the same handler, without the body).
  void Get(const std::string& path, Handler handler) const;

 private:
  std::shared_ptr<RouteTable> table_;
  std::string prefix_;
};

/// An HTTP server with routes, prefix middleware and WebSocket routes. Paths
/// match without regard to letter case and with a trailing "/" ignored; ":name"
/// segments are raw path parameters that never match an empty segment.
class App {
 public:
  explicit App(std::string appName);

  /// Middleware for every method and every path that begins with `prefix` (plain prefix: "/ws" covers "/wsx").
  void Use(const std::string& prefix, Handler handler);
  /// A GET route (HEAD is answered by the same handler, without the body).
  void Get(const std::string& path, Handler handler);
  Group Sub(const std::string& prefix);
  /// A GET route that upgrades to WebSocket and runs `handler` on the new connection, bounded by `limits`.
  /// A handshake that fails is answered 426 "Upgrade Required" with Sec-WebSocket-Version: 13.
  void WebSocket(const std::string& path, ws::Handler handler, ws::Limits limits = {});

  /// The time limits of plain HTTP connections and the sink for warnings; set before Listen.
  void Configure(ServerSettings settings);

  /// Listens on "host:port" (IPv4; an empty host means every interface), writes the
  /// start-up banner to standard output, and serves until listening fails. Returns the failure.
  boost::asio::awaitable<errors::Error> Listen(std::string address);

  /// Stops accepting connections (from any thread); Listen then returns. Open connections stay.
  void StopListening();

  const std::string& Name() const { return name_; }
  /// The port being listened on while Listen listens (useful after listening on port 0), else 0.
  unsigned short Port() const;
  bool Listening() const { return Port() != 0; }

 private:
  std::string name_;
  std::shared_ptr<RouteTable> table_;
};

}  // namespace http
