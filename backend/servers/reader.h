#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "modules/logger/logger.h"
#include "servers/hubItem.h"
#include "servers/serverMetrics.h"

namespace servers {

/// How one server's reader logs what it does not hand to its hub.
struct ReaderLog {
  const logger::Logger& log;
  logger::Level level;  ///< of the "websocket message received of type" and "read error:" lines
  bool logRecv;         ///< write the debug line "recv" with every read's bytes
  ListenerStats* stats;  ///< where the reader counts its connection and messages
  std::int64_t frameLineCap = 0;  ///< "message received" lines a second per connection; 0: every one
  logger::Level frameLineLevel = logger::Level::Info;  ///< the level of that line (and of the count of those not written)
};

/// A server's hand-over to its hub; returns once the hub has taken the item.
using HandToHub = std::function<void(HubItem)>;

/// Makes a connection's register item before its first read (a page's looks its cookie up).
using Registration = boost::asio::awaitable<Register> (*)(ws::ConnPtr conn);

/// A connection's reader: hands its register item over, then every binary message, then
/// unregister on every way out (a failed read or an unforeseen fault), then closes the
/// network connection.
boost::asio::awaitable<void> ReadUntilClosed(ws::ConnPtr conn, Registration registration, HandToHub hand,
                                             ReaderLog how);

}  // namespace servers
