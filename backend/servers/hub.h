#pragma once

#include <functional>

#include "modules/logger/logger.h"
#include "servers/hubItem.h"

namespace servers {

/// What one server does with each kind of item.
struct HubHandlers {
  std::function<void(const Register&)> registered;
  std::function<void(const structs::SocketBroadcastData&)> received;
  std::function<void(const ws::ConnPtr&)> unregistered;
};

/// A server's hub. Its hand-over runs each item to its end on the calling reader's thread, the
/// connection's own, and returns: for one connection the hub sees register, its messages in
/// order, then unregister, and no item waits on a peer or the store, so connections on other
/// threads go on meanwhile. What they share (the registries) is guarded by the registry lock.
class Hub {
 public:
  Hub(const logger::Logger& log, HubHandlers handlers) : log_(log), handlers_(std::move(handlers)) {}

  /// Takes one item. A fault while handling it is logged as an error and ends only that
  /// connection.
  void Take(const HubItem& item) const;

 private:
  const logger::Logger& log_;
  HubHandlers handlers_;
};

}  // namespace servers
