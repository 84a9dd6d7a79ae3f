#pragma once

#include <boost/asio/awaitable.hpp>

#include "servers/hubItem.h"

namespace servers::minecraft {

/// Hands an item to the game hub; returns once the hub has taken it.
boost::asio::awaitable<void> PutToHub(HubItem item);

/// The game hub: registers and unregisters game servers and routes their frames, one item at a time.
boost::asio::awaitable<void> RunHub();

}  // namespace servers::minecraft
