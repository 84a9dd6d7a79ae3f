#pragma once

#include <string>

#include "modules/structs/WebClientDb.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace servers::web {

/// The I/O context of the player's other page when that page is connected here (the cookie's
/// token, compared with the player's stored digests, says which page this one is): a page runs
/// beside its other page, so that their frames to each other stay on one thread, with no
/// hand-over to another thread and no wake-up of it per frame. None: the page stays on the
/// thread that accepted it.
boost::asio::io_context* BesideOtherPage(const std::string& token, const structs::WebClientDb& player);

}  // namespace servers::web
