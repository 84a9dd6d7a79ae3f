#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "modules/cache/cache.h"
#include "servers/hubItem.h"

namespace servers::web {

/// Hands an item to the web hub, which attaches page connections to their player's record,
/// routes each frame (a command that waits goes on in a task of its own), and on a
/// disconnection sweeps the registry and tells the proxy. Runs on the calling thread and
/// returns once the item is handled.
void PutToHub(HubItem item);

/// Which page the cookie's token makes a connection of the player: the store holds digests of the
/// session tokens, compared in constant time.
std::optional<cache::Page> PageOf(const std::string& token, const structs::WebClientDb& player);

/// The ping task: sends the test frame to every connected page, then waits 30 s after each pass.
boost::asio::awaitable<void> Test();

}  // namespace servers::web
