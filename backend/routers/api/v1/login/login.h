#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "modules/configs/serverConfig/serverConfig.h"
#include "modules/logger/logger.h"
#include "modules/mongo/mongo.h"
#include "modules/util/clientAddress.h"

namespace http {
class Context;
}

namespace api::v1::login {

/// Builds the logins' throttle and trusted proxies from servers.web. Called once, at start, before
/// the listener takes a request (the page admission's ClientKey uses them too); a second call
/// throws std::logic_error, as does any use before it.
void StartLogins(const serverConfig::WebServer& settings);

/// servers.web.trusted_proxies, parsed.
const std::vector<util::IpAddress>& TrustedProxies();

/// The key the request's client is counted under by the throttles and caps (util::ClientKey):
/// the peer, or what a trusted proxy forwarded.
std::string ClientKey(const http::Context& ctx);

/// Swaps the web code in path parameter `param` for a session token: on success the cookie
/// "token" and 200, else 401. A wrong code counts against the client's address; an address past
/// servers.web.max_login_failures_per_minute gets 429 with Retry-After, untried, until its
/// window ends. Only a wrong code counts: a store that fails or times out is no guess. Failures of
/// the page's own steps are logged on pageLog.
boost::asio::awaitable<void> SwapWebCode(http::Context& ctx, mongo::Page page, std::string_view param,
                                         const logger::Logger& pageLog);

/// Appends the logins' metrics in the Prometheus text format: attempts by page and outcome,
/// throttled answers by page, and the addresses throttled now.
void WriteMetrics(std::string& out);

}  // namespace api::v1::login
