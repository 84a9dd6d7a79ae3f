#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "platform/errors/Error.h"

namespace http {

struct RouteTable;

/// Listens on "host:port" (IPv4; an empty host means every interface), writes the
/// banner "<appName> server listening on http://ip:port" to standard output and
/// starts a session for every accepted connection. Returns only with the failure
/// that ended listening; a malformed or unusable address fails at once.
boost::asio::awaitable<errors::Error> Serve(std::string appName, std::shared_ptr<RouteTable> table, std::string address);

}  // namespace http
