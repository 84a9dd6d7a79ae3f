// The frame path, after the reader: the hub skeleton both servers share. It takes each item on
// the reader's thread and runs the server's handler for it (web/socketHub.cpp, minecraft/socketHub.cpp).

#include "servers/hub.h"

#include <exception>

#include "platform/executors/executors.h"

namespace servers {

namespace {

const ws::ConnPtr& connOf(const HubItem& item) {
  return std::visit([](const auto& i) -> const ws::ConnPtr& {
    if constexpr (std::is_same_v<std::decay_t<decltype(i)>, structs::SocketBroadcastData>)
      return i.Conn;
    else
      return i.conn;
  }, item);
}

}  // namespace

void Hub::Take(const HubItem& item) const {
  try {
    if (auto* reg = std::get_if<Register>(&item))
      handlers_.registered(*reg);
    else if (auto* data = std::get_if<structs::SocketBroadcastData>(&item))
      handlers_.received(*data);
    else
      handlers_.unregistered(std::get<Unregister>(item).conn);
  } catch (...) {
    log_.Error("hub:", executors::WhatOf(std::current_exception()));
    // Its reader then ends and hands over unregister as for any other end.
    if (!std::holds_alternative<Unregister>(item)) connOf(item)->Close();
  }
}

}  // namespace servers
